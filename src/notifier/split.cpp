#include "notifier/split.h"

#include <string>

namespace vesk::notifier {

namespace {

constexpr size_t kSmallestNumbered = 64;

bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// s cut into pieces of at most max bytes (max > 0) at character boundaries.
void cutLine(std::string_view s, size_t max, std::vector<std::string_view>& out) {
  do {
    std::string_view piece = utf8Prefix(s, max);
    out.push_back(piece);
    s.remove_prefix(piece.size());
  } while (!s.empty());
}

// Lines packed into chunks of at most budget bytes (lines joined by "\n").
std::vector<std::string> pack(const std::vector<std::string_view>& lines, size_t budget) {
  std::vector<std::string_view> pieces;
  for (std::string_view l : lines) {
    if (l.size() <= budget) {
      pieces.push_back(l);
    } else {
      cutLine(l, budget, pieces);
    }
  }
  std::vector<std::string> chunks;
  std::string cur;
  bool open = false;
  for (std::string_view p : pieces) {
    if (open && cur.size() + 1 + p.size() <= budget) {
      cur += '\n';
      cur += p;
      continue;
    }
    if (open) chunks.push_back(std::move(cur));
    cur.assign(p);
    open = true;
  }
  if (open) chunks.push_back(std::move(cur));
  return chunks;
}

size_t digits(size_t n) {
  size_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

}  // namespace

std::string_view utf8Prefix(std::string_view s, size_t max) {
  if (s.size() <= max) return s;
  size_t end = max;
  while (end > 0 && continuation(s[end])) --end;
  if (end == 0) end = max;  // not UTF-8: cut where the limit says
  return s.substr(0, end);
}

std::vector<std::string> splitMarkdown(std::string_view text, size_t limit) {
  if (text.size() <= limit || limit == 0) return {std::string(text)};

  std::vector<std::string_view> lines;
  for (size_t at = 0;;) {
    size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? nl : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  if (limit < kSmallestNumbered) return pack(lines, limit);

  // The heading repeats on every part; a very long first line is content instead.
  std::string heading;
  if (lines.size() > 1 && lines.front().size() <= limit / 4) {
    heading = std::string(lines.front());
    lines.erase(lines.begin());
  }
  // The marker's width depends on the number of parts: grow it until it fits.
  for (size_t width = 1;; ++width) {
    size_t marker = 4 + 2 * width;  // " (" k "/" n ")", or "(k/n)\n" without heading
    size_t budget = limit - heading.size() - marker - 1;
    std::vector<std::string> chunks = pack(lines, budget);
    if (digits(chunks.size()) > width) continue;
    std::vector<std::string> parts;
    size_t n = chunks.size();
    for (size_t k = 0; k < n; ++k) {
      std::string count = "(" + std::to_string(k + 1) + "/" + std::to_string(n) + ")";
      parts.push_back(heading.empty() ? count + "\n" + chunks[k]
                                      : heading + " " + count + "\n" + chunks[k]);
    }
    return parts;
  }
}

}  // namespace vesk::notifier
