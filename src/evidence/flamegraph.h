#pragma once

// Folded call stacks and their rendering as a self-contained SVG flame graph
// (rectangles, names, widths by sample count, a title and the total; no script).
// Used for Go profiles, perf samples and any other stack samples. Frame names are
// outside input: they are escaped for XML and bounded in length, and the number of
// stacks and rectangles is bounded, so a huge input gives a bounded file. Plain
// values; no shared state.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::evidence {

class FoldedStacks {
 public:
  static constexpr size_t kMaxDepth = 256;        // frames kept per stack, from the root
  static constexpr size_t kMaxNameBytes = 200;    // longer frame names are cut
  static constexpr size_t kMaxStacks = 50000;     // further distinct stacks count as "[more]",
  static constexpr size_t kMaxBytes = 16u << 20;  // and so do those past this much folded text

  // Adds count samples of one stack given root first. Empty names become "??";
  // ';' and line breaks in names become ':' and ' '.
  void add(const std::vector<std::string_view>& rootFirst, int64_t count);
  // Reads "root;...;leaf <count>" lines (the usual folded text); other lines are skipped.
  static FoldedStacks parse(std::string_view text);
  // The folded text, one "root;...;leaf <count>" line per stack in byte order.
  std::string text() const;

  const std::map<std::string, int64_t>& stacks() const { return stacks_; }
  int64_t total() const { return total_; }
  bool empty() const { return total_ == 0; }

 private:
  std::map<std::string, int64_t> stacks_;
  int64_t total_ = 0;
  size_t bytes_ = 0;
};

struct FlameGraphOptions {
  std::string title = "Flame Graph";
  std::string unit = "samples";  // what a count is, shown in the total and the tooltips
  int width = 1200;
};

// Frames narrower than a tenth of a pixel, and everything above them, are left out;
// at most kMaxRects rectangles are drawn, so the file stays below about 25 MB even
// for names made of characters that XML must escape (a few MB for usual names).
inline constexpr size_t kMaxRects = 10000;
std::string RenderFlameGraph(const FoldedStacks& stacks, const FlameGraphOptions& options);

// s with &, <, >, " and ' escaped, invalid UTF-8 replaced by U+FFFD and control
// characters other than tab, line feed and carriage return replaced by '?'.
std::string xmlEscape(std::string_view s);

}  // namespace vesk::evidence
