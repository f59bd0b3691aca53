/*
 * Turns the text of a JIT perf map into disjoint address ranges for lookup. Parse splits the text
 * into lines, pulls the two hex fields with hexField and space, bounds the name with
 * boundedDemangle and hands the range to insert. insert trims older ranges so the map stays
 * disjoint, which lets find answer with one search. Each range holds an index into names_, which
 * keeps every accepted name in reading order, even one whose range is later overlapped away.
 */
#include "probe/perf_map.h"

#include <charconv>
#include <limits>

#include "probe/names.h"

namespace vesk::probe {

namespace {

// Takes an optional 0x prefix, then hex digits: on "7f00 10 f" it yields 0x7f00 and leaves " 10
// f". No digits, or a value past 64 bits, fails.
bool hexField(std::string_view& line, uint64_t* out) {
  if (line.size() >= 2 && line[0] == '0' && (line[1] == 'x' || line[1] == 'X'))
    line.remove_prefix(2);
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), *out, 16);
  if (ec != std::errc() || end == line.data()) return false;
  line.remove_prefix(static_cast<size_t>(end - line.data()));
  return true;
}

// Needs at least one space and eats the whole run; a tab does not count.
bool space(std::string_view& line) {
  if (line.empty() || line[0] != ' ') return false;
  while (!line.empty() && line[0] == ' ') line.remove_prefix(1);
  return true;
}

}  // namespace

PerfMap PerfMap::Parse(std::string_view text, size_t maxEntries) {
  PerfMap map;
  // Only accepted lines count toward maxEntries, and reading stops once that many are in.
  while (!text.empty() && map.entries_ < maxEntries) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    uint64_t start = 0, size = 0;
    if (!hexField(line, &start) || !space(line) || !hexField(line, &size) || !space(line)) continue;
    // The name is the rest of the line, spaces included.
    if (size == 0 || line.empty()) continue;
    uint64_t end = start + size;
    // E.g. start 0xffffffffffffff00 with size 0x200 ends at UINT64_MAX, so the range stops at the
    // top instead of wrapping to a low address.
    if (end < start) end = std::numeric_limits<uint64_t>::max();  // wraps: up to the top
    map.names_.push_back(boundedDemangle(line));
    map.insert(start, end, static_cast<uint32_t>(map.names_.size() - 1));
    ++map.entries_;
  }
  return map;
}

// Puts [start, end) over whatever it overlaps: older ranges are cut back or dropped,
// so the ranges stay disjoint and each lookup is one search.
void PerfMap::insert(uint64_t start, uint64_t end, uint32_t name) {
  auto it = ranges_.lower_bound(start);
  if (it != ranges_.begin()) {
    auto prev = std::prev(it);
    // With [0x100,0x200) held and [0x140,0x180) put, the older range becomes [0x100,0x140) and its
    // tail comes back as [0x180,0x200).
    if (prev->second.end > start) {
      Range tail = prev->second;
      prev->second.end = start;
      if (tail.end > end) ranges_.emplace(end, tail);
    }
  }
  // Ranges starting inside the new one are removed; the first one reaching past its end keeps only
  // the part from end on.
  while (it != ranges_.end() && it->first < end) {
    if (it->second.end > end) {
      Range tail = it->second;
      it = ranges_.erase(it);
      ranges_.emplace(end, tail);
      break;
    }
    it = ranges_.erase(it);
  }
  ranges_.emplace(start, Range{end, name});
}

const std::string* PerfMap::find(uint64_t pc) const {
  // Ranges are disjoint, so only the last one starting at or below pc can hold it.
  auto it = ranges_.upper_bound(pc);
  if (it == ranges_.begin()) return nullptr;
  --it;
  if (pc >= it->second.end) return nullptr;
  return &names_[it->second.name];
}

}  // namespace vesk::probe
