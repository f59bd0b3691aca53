#pragma once

// Function names as they go into stacks: demangled within bounds, the names of
// modules as a loader prints them, and a cache whose total size is capped. Symbol
// names come from files a target's user may have made: a short mangled name can
// demangle to hundreds of megabytes, so nothing here grows without a limit.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vesk::probe {

// Mangled names longer than this are not demangled but cut.
inline constexpr size_t kMaxMangledName = 1024;
// The most a demangled name (or any name kept) may be; longer ones end in "...".
inline constexpr size_t kMaxName = 512;

// The demangled form of an Itanium C++ name (one that starts with "_Z"), stopped at
// kMaxName bytes; other names, and names that do not demangle, are returned as they
// are (cut to kMaxName). Control characters are escaped, so a name stays one field
// of one line. Never allocates more than kMaxName.
std::string boundedDemangle(std::string_view name);

// A name as one field of one line: control characters escaped (\xNN), cut at
// kMaxName with "..." after.
std::string printableName(std::string_view raw);

// "liblzma.so.5.4.1" -> "liblzma.so.5", "/usr/bin/python3.11" -> "python3.11".
std::string moduleBase(std::string_view path);

// Names by address, up to maxBytes of keys and names in total; past that the cache
// is emptied and starts again (a target with endless distinct names costs time,
// not memory).
class NameCache {
 public:
  explicit NameCache(size_t maxBytes = 16u << 20) : max_(maxBytes) {}
  const std::string* find(uint64_t key) const;
  const std::string& put(uint64_t key, std::string name);
  size_t bytes() const { return bytes_; }

 private:
  size_t max_;
  size_t bytes_ = 0;
  std::unordered_map<uint64_t, std::string> names_;
};

}  // namespace vesk::probe
