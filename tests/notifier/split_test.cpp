// Cutting robot Markdown into numbered parts within a byte limit.
#include "notifier/split.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::notifier {
namespace {

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

std::string withoutNewlines(std::string s) {
  std::erase(s, '\n');
  return s;
}

// The properties every split keeps: parts within the limit, whole characters,
// numbered in order behind the heading, and together the whole text.
void checkSplit(const std::string& text, size_t limit, const std::string& heading) {
  SCOPED_TRACE("limit " + std::to_string(limit) + ", " + std::to_string(text.size()) + " bytes");
  std::vector<std::string> parts = splitMarkdown(text, limit);
  ASSERT_GT(parts.size(), 1u);
  std::string body;
  for (size_t k = 0; k < parts.size(); ++k) {
    const std::string& p = parts[k];
    EXPECT_LE(p.size(), limit) << "part " << k + 1;
    EXPECT_TRUE(validUTF8(p)) << "part " << k + 1;
    std::string count = "(" + std::to_string(k + 1) + "/" + std::to_string(parts.size()) + ")";
    std::string first = p.substr(0, p.find('\n'));
    EXPECT_EQ(first, heading.empty() ? count : heading + " " + count);
    body += p.substr(first.size() + 1);
  }
  std::string rest = heading.empty() ? text : text.substr(heading.size() + 1);
  EXPECT_EQ(withoutNewlines(body), withoutNewlines(rest));
}

TEST(SplitMarkdown, TextWithinTheLimitIsUnchanged) {
  std::string text = "## [vesk] 疑似恶意程序/挖矿 · web-1\n- [high|process] xmrig PID 7";
  for (size_t limit : {text.size(), text.size() + 1, size_t{4096}})
    EXPECT_EQ(splitMarkdown(text, limit), std::vector<std::string>{text});
  EXPECT_EQ(splitMarkdown("", 10), std::vector<std::string>{""});
}

TEST(SplitMarkdown, PartsKeepLinesWholeAndCarryTheNumberedHeading) {
  // A first threat scan of a busy host: about 10,000 bytes of finding lines, mixed
  // ASCII and Chinese.
  std::string heading = "## [vesk] 疑似恶意程序/挖矿 · web-1";
  std::string text = heading;
  std::vector<std::string> lines;
  for (int i = 0; text.size() < 10000; ++i) {
    lines.push_back("- [high|file] /tmp/.x/矿工-" + std::to_string(i) +
                    "  路径:/tmp/.x/kdevtmpfsi");
    text += "\n" + lines.back();
  }
  std::vector<std::string> parts = splitMarkdown(text, kWecomMarkdownLimit);
  ASSERT_EQ(parts.size(), 3u);
  checkSplit(text, kWecomMarkdownLimit, heading);
  // Every line arrives whole, in one part, in the original order.
  std::vector<std::string> got;
  for (const auto& p : parts) {
    for (size_t at = p.find('\n'); at != std::string::npos;) {
      size_t next = p.find('\n', at + 1);
      got.push_back(p.substr(at + 1, next == std::string::npos ? next : next - at - 1));
      at = next;
    }
  }
  EXPECT_EQ(got, lines);
}

TEST(SplitMarkdown, LongLinesAreCutBetweenCharactersAndMarkersGrow) {
  struct Case {
    const char* name;
    std::string text;
    size_t limit;
    std::string heading;
  } cases[] = {
      // One line of three-byte characters, longer than any part: cut, never inside one.
      {"one long line",
       std::string("## h\n") +
           [] {
             std::string s;
             for (int i = 0; i < 3000; ++i) s += "矿";
             return s;
           }(),
       4096, "## h"},
      // A text that is a single line has no heading: the count stands on its own line.
      {"single line", std::string(9000, 'a'), 4096, ""},
      // Four-byte characters with a limit that falls inside them.
      {"four-byte characters",
       "# t\n" +
           [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "😀";
             return s;
           }(),
       101, "# t"},
      // More than nine parts: the wider "(10/12)" still fits.
      {"two-digit counts",
       "# heading\n" +
           [] {
             std::string s;
             for (int i = 0; i < 300; ++i) s += "line " + std::to_string(i) + "\n";
             return s;
           }(),
       200, "# heading"},
      // A first line too long to repeat on every part is content, not heading.
      {"long first line", std::string(3000, 'h') + "\n" + std::string(3000, 'b'), 4096, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checkSplit(c.text, c.limit, c.heading);
  }
  EXPECT_GE(splitMarkdown(cases[3].text, 200).size(), 10u);
}

TEST(SplitMarkdown, TinyLimitsOnlyCut) {
  std::vector<std::string> parts = splitMarkdown("ab\ncdef\n矿矿", 4);
  EXPECT_EQ(parts, (std::vector<std::string>{"ab", "cdef", "矿", "矿"}));
  EXPECT_EQ(utf8Prefix("矿矿", 4), "矿");
  EXPECT_EQ(utf8Prefix("\x80\x80\x80", 2), "\x80\x80");  // not UTF-8: cut at the limit
}

}  // namespace
}  // namespace vesk::notifier
