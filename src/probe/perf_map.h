#pragma once

// The perf map a JIT writes for its code: /tmp/perf-<pid>.map, one
// "<start hex> <size hex> <name>" per line (node --perf-basic-prof, a JVM's
// Compiler.perfmap, and others). The text is the target's own: lines may be
// malformed, ranges may overlap or wrap, names may hold control characters.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::probe {

// Immutable once parsed; find() is safe from several threads at once.
class PerfMap {
 public:
  // Reads up to maxEntries well-formed lines; the others are skipped. Names are
  // escaped and cut as names.h keeps every name (kMaxName). Where ranges overlap,
  // the line further down the text wins, as a JIT appends code that replaced older
  // code at the same address.
  static PerfMap Parse(std::string_view text, size_t maxEntries = 1'000'000);

  // The name of the entry whose range [start, start+size) holds pc; nullptr without
  // one. The pointer lives as long as this map.
  const std::string* find(uint64_t pc) const;

  // Entries read (before overlaps were resolved).
  size_t entries() const { return entries_; }

 private:
  struct Range {
    uint64_t end;  // exclusive
    uint32_t name;
  };
  void insert(uint64_t start, uint64_t end, uint32_t name);

  std::map<uint64_t, Range> ranges_;  // disjoint, keyed by start
  std::vector<std::string> names_;
  size_t entries_ = 0;
};

}  // namespace vesk::probe
