#pragma once

// Parsers of /proc/<pid>/smaps and /proc/<pid>/smaps_rollup: text in, struct out, no
// I/O. Truncated or garbled text gives fewer mappings or zero fields, never an error.
// Pure functions, callable from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::procfs {

// One mapping of smaps. Sizes in kB as the kernel writes them. name is the path or
// the kernel's label ("[heap]", "[stack]", "[anon:...]"), "" for an anonymous mapping,
// as written (a file name is outside input: escape it before showing it).
struct SmapsMapping {
  uint64_t start = 0, end = 0;
  std::string perms;  // "rw-p"
  uint64_t inode = 0;
  std::string name;
  uint64_t sizeKB = 0, rssKB = 0, pssKB = 0, anonymousKB = 0, swapKB = 0;
};

// At most this many mappings are kept of one text.
inline constexpr size_t kMaxSmapsMappings = 1u << 17;

std::vector<SmapsMapping> parseSmaps(std::string_view text);

// The "Key: N kB" fields of smaps_rollup (or of any one smaps entry): Rss, Pss,
// Anonymous, Swap, ...
std::map<std::string, uint64_t> parseSmapsRollup(std::string_view text);

// Reads <procRoot>/<pid>/smaps and smaps_rollup; empty when unreadable.
std::vector<SmapsMapping> readSmaps(int64_t pid, const std::string& procRoot = "/proc");
std::map<std::string, uint64_t> readSmapsRollup(int64_t pid, const std::string& procRoot = "/proc");

}  // namespace vesk::procfs
