/*
 * Collects folded call stacks within fixed limits and renders them as an SVG flame graph.
 * FoldedStacks::add turns each stack into one ';'-joined key counted in a byte-ordered map, and
 * parse feeds folded text lines through add. RenderFlameGraph rebuilds a prefix tree from those
 * keys and walks it depth first, sizing each frame by its share of the total. The UTF-8 helpers
 * keep cuts, label widths and escapes on character boundaries.
 */
#include "evidence/flamegraph.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"

namespace vesk::evidence {

namespace {

// A new stack that arrives after the limits are reached is counted under this key instead of its
// own.
constexpr const char* kMore = "[more]";
constexpr int kFrameHeight = 16;
// kTop leaves room for the title and kBottom for the total line; each row is kFrameHeight tall,
// and rectangles are drawn one pixel shorter.
constexpr int kTop = 48;
constexpr int kBottom = 28;
constexpr double kCharWidth = 7.0;  // of the 12 px font, roughly

// The length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  // The lead byte sets the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; anything else gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k)
    if ((b(i + k) & 0xc0) != 0x80) return 0;
  if (n == 2 && c < 0xc2) return 0;                       // overlong
  if (n == 3 && c == 0xe0 && b(i + 1) < 0xa0) return 0;   // overlong
  if (n == 3 && c == 0xed && b(i + 1) >= 0xa0) return 0;  // surrogate
  if (n == 4 && (c > 0xf4 || (c == 0xf0 && b(i + 1) < 0x90))) return 0;
  if (n == 4 && c == 0xf4 && b(i + 1) >= 0x90) return 0;  // above U+10FFFF
  return n;
}

// At most max bytes of s, not cutting a UTF-8 sequence.
std::string_view cut(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  // If s[max] is a continuation byte, end backs up to that character's lead byte. Example: max 200
  // and a three-byte character at bytes 199 to 201 keep 199 bytes.
  size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return s.substr(0, end);
}

// The number of characters (code points) of a UTF-8 text, roughly its width.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// The first n characters of s.
std::string_view firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size(); ++i) {
    // The loop stops at the lead byte of character n+1, so the continuation bytes of the nth
    // character stay included.
    if ((static_cast<unsigned char>(s[i]) & 0xc0) != 0x80) {
      if (n == 0) break;
      --n;
    }
  }
  return s.substr(0, i);
}

// One frame of the prefix tree: name views into a FoldedStacks key, value sums every stack through
// it, and children maps names to node indices.
struct Node {
  std::string_view name;
  int64_t value = 0;
  std::map<std::string_view, size_t> children;
};

// A warm colour that depends only on the name, so one function keeps its colour.
std::string colour(std::string_view name) {
  // A multiplicative hash of the bytes picks red from 205 to 254, green from 0 to 199 and blue
  // from 0 to 54.
  uint32_t h = 2166136261u;
  for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  int r = 205 + static_cast<int>(h % 50);
  int g = static_cast<int>((h >> 8) % 200);
  int b = static_cast<int>((h >> 16) % 55);
  return base::sprintf("rgb(%d,%d,%d)", static_cast<int64_t>(r), static_cast<int64_t>(g),
                       static_cast<int64_t>(b));
}

std::string num(double v) { return base::sprintf("%.1f", v); }

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // A valid multibyte sequence is copied whole, each byte of an invalid one gets its own
  // replacement, and only single bytes reach the escapes.
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = utf8Len(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f
                   ? '?'
                   : static_cast<char>(c);
    }
    ++i;
  }
  return out;
}

void FoldedStacks::add(const std::vector<std::string_view>& rootFirst, int64_t count) {
  // Zero and negative counts are dropped, so they never add an entry or change total_.
  if (count <= 0) return;
  std::string key;
  // Frames past kMaxDepth are dropped; example: a stack of 300 frames keeps its 256 outermost,
  // counted from the root.
  const size_t depth = std::min(rootFirst.size(), kMaxDepth);
  for (size_t i = 0; i < depth; ++i) {
    if (i > 0) key += ';';
    std::string_view name = cut(rootFirst[i], kMaxNameBytes);
    if (name.empty()) name = "??";
    for (char c : name) key += c == ';' ? ':' : (c == '\n' || c == '\r') ? ' ' : c;
  }
  if (key.empty()) key = "??";
  auto it = stacks_.find(key);
  // Only a new key is checked against the limits, so a stack already present keeps counting;
  // "[more]" is not counted in bytes_.
  if (it == stacks_.end() && (stacks_.size() >= kMaxStacks || bytes_ + key.size() > kMaxBytes))
    it = stacks_.try_emplace(kMore, 0).first;
  if (it == stacks_.end()) {
    bytes_ += key.size();
    it = stacks_.emplace(std::move(key), 0).first;
  }
  it->second += count;
  total_ += count;
}

FoldedStacks FoldedStacks::parse(std::string_view text) {
  FoldedStacks f;
  base::eachLine(text, [&](std::string_view line) {
    line = base::trim(line);
    size_t sp = line.rfind(' ');
    if (sp == std::string_view::npos) return;
    std::string_view countText = line.substr(sp + 1);
    int64_t count = 0;
    if (!base::parseInt(countText, count)) return;
    std::vector<std::string_view> frames;
    std::string_view stack = base::trim(line.substr(0, sp));
    size_t pos = 0;
    while (pos <= stack.size()) {
      size_t semi = stack.find(';', pos);
      if (semi == std::string_view::npos) semi = stack.size();
      frames.push_back(stack.substr(pos, semi - pos));
      pos = semi + 1;
    }
    f.add(frames, count);
  });
  return f;
}

std::string FoldedStacks::text() const {
  std::string out;
  for (const auto& [stack, count] : stacks_) out += stack + " " + std::to_string(count) + "\n";
  return out;
}

std::string RenderFlameGraph(const FoldedStacks& stacks, const FlameGraphOptions& options) {
  // Node 0 is the root "all"; nodes are referred to by index because push_back may move the
  // vector.
  std::vector<Node> nodes(1);
  nodes[0].name = "all";
  size_t maxDepth = 0;
  // Each stack adds its count to the root and to every node on its path, so a node's value is at
  // least the sum of its children's.
  for (const auto& [stack, count] : stacks.stacks()) {
    nodes[0].value += count;
    size_t cur = 0, depth = 0, pos = 0;
    while (pos <= stack.size()) {
      size_t semi = stack.find(';', pos);
      if (semi == std::string::npos) semi = stack.size();
      std::string_view name = std::string_view(stack).substr(pos, semi - pos);
      auto it = nodes[cur].children.find(name);
      size_t next;
      if (it == nodes[cur].children.end()) {
        next = nodes.size();
        nodes[cur].children.emplace(name, next);
        nodes.push_back(Node{name, 0, {}});
      } else {
        next = it->second;
      }
      nodes[next].value += count;
      cur = next;
      maxDepth = std::max(maxDepth, ++depth);
      pos = semi + 1;
    }
  }

  // Example: width 1200 leaves 1180 usable pixels after 10 on each side; with total 2360 each
  // sample is 0.5 px wide.
  const int width = std::max(200, options.width);
  const double usable = width - 20.0;
  const int64_t total = nodes[0].value;
  const double perUnit = total > 0 ? usable / static_cast<double>(total) : 0;
  // Example: maxDepth 3 gives 48 + 4 * 16 + 28 = 140, one row more than the depth for the root.
  const int height = kTop + static_cast<int>(maxDepth + 1) * kFrameHeight + kBottom;
  const std::string unit = xmlEscape(options.unit);

  std::string out;
  out += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  out += base::sprintf(
      "<svg version=\"1.1\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "xmlns=\"http://www.w3.org/2000/svg\">\n",
      static_cast<int64_t>(width), static_cast<int64_t>(height), static_cast<int64_t>(width),
      static_cast<int64_t>(height));
  out +=
      "<style>text{font-family:Verdana,sans-serif;font-size:12px;fill:#000}"
      "g:hover rect{stroke:#000;stroke-width:0.5}</style>\n";
  out += base::sprintf("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#f8f4ec\"/>\n",
                       static_cast<int64_t>(width), static_cast<int64_t>(height));
  out += base::sprintf(
      "<text x=\"%d\" y=\"24\" text-anchor=\"middle\" style=\"font-size:17px\">%s</text>\n",
      static_cast<int64_t>(width / 2), xmlEscape(options.title));
  out += base::sprintf("<text x=\"10\" y=\"%d\">total: %d %s</text>\n",
                       static_cast<int64_t>(height - 10), total, unit);

  // Depth-first from the root, children in name order, each at the x where its
  // parent's earlier children end.
  struct Item {
    size_t node;
    size_t depth;
    double x;
  };
  std::vector<Item> todo{{0, 0, 10.0}};
  size_t rects = 0;
  bool clipped = false;
  while (!todo.empty()) {
    Item it = todo.back();
    todo.pop_back();
    const Node& n = nodes[it.node];
    const double w = static_cast<double>(n.value) * perUnit;
    if (w < 0.1) continue;
    if (rects >= kMaxRects) {
      clipped = true;
      break;
    }
    ++rects;
    // Depth 0 sits just above the bottom margin and each deeper level is kFrameHeight higher.
    // Example: height 140 and depth 0 give y 96.
    const double y = height - kBottom - static_cast<double>(it.depth + 1) * kFrameHeight;
    const double pct = total > 0 ? 100.0 * static_cast<double>(n.value) / total : 0;
    const std::string name = xmlEscape(n.name);
    out += base::sprintf("<g><title>%s (%d %s, %.2f%%)</title>", name, n.value, unit, pct);
    out +=
        base::sprintf("<rect x=\"%s\" y=\"%s\" width=\"%s\" height=\"%d\" fill=\"%s\" rx=\"2\"/>",
                      num(it.x), num(y), num(w), static_cast<int64_t>(kFrameHeight - 1),
                      it.node == 0 ? std::string("rgb(230,120,60)") : colour(n.name));
    // Example: w 100 gives fit (100 - 6) / 7 = 13; a longer name shows its first 11 characters
    // plus "..", and under 3 no label is drawn.
    const size_t fit = w > 6 ? static_cast<size_t>((w - 6) / kCharWidth) : 0;
    if (fit >= 3) {
      std::string label =
          chars(n.name) <= fit ? name : xmlEscape(firstChars(n.name, fit - 2)) + "..";
      out += base::sprintf("<text x=\"%s\" y=\"%s\">%s</text>", num(it.x + 3),
                           num(y + kFrameHeight - 4), label);
    }
    out += "</g>\n";
    // Pushed in reverse so that the first child in name order is drawn first.
    double x = it.x;
    std::vector<Item> kids;
    for (const auto& [childName, idx] : n.children) {
      kids.push_back({idx, it.depth + 1, x});
      x += static_cast<double>(nodes[idx].value) * perUnit;
    }
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) todo.push_back(*k);
  }
  if (clipped)
    out +=
        base::sprintf("<text x=\"%d\" y=\"%d\" text-anchor=\"end\">(more frames left out)</text>\n",
                      static_cast<int64_t>(width - 10), static_cast<int64_t>(height - 10));
  out += "</svg>\n";
  return out;
}

}  // namespace vesk::evidence
