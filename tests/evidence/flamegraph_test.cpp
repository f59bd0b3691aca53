/*
 * Tests the folded-stack accumulator and the SVG flame-graph renderer. Stacks are parsed from text
 * or added with counts, merged by their joined key, and bounded in depth, name length, number of
 * stacks and text size. When rendered, rectangle widths are proportional to the sample counts.
 * Each SVG is checked by a real XML parser run through python3. widthOf reads rectangle widths by
 * regex from the title-then-rect markup.
 */
#include "evidence/flamegraph.h"

#include <gtest/gtest.h>

#include <regex>

#include "command/runner.h"
#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

// Counts non-overlapping matches, resuming the search after each match. For example, "a;b;c" with
// ";" gives 2.
size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + part.size())) ++n;
  return n;
}

// Parses the SVG with a real XML parser; "" when it is well-formed.
std::string xmlError(const std::string& svg) {
  testing::TempDir dir;
  // This needs python3 at /usr/bin and is limited to 20 seconds. A nonzero exit returns the
  // runner's output text as the error.
  command::RunResult r =
      command::RunRC(command::seconds(20), "/usr/bin/python3",
                     {"-c", "import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])",
                      dir.write("g.svg", svg)});
  return r.code == 0 ? "" : r.text;
}

// The width of the rectangle whose tooltip starts with name.
double widthOf(const std::string& svg, const std::string& name) {
  std::smatch m;
  // This matches only a rect that directly follows its title and is wider than nothing else. It
  // returns -1 when no rectangle matches.
  std::regex re("<title>" + name +
                " \\([^<]*</title><rect x=\"[^\"]*\" y=\"[^\"]*\" width=\"([^\"]*)\"");
  if (!std::regex_search(svg, m, re)) return -1;
  return std::stod(m[1]);
}

TEST(FlameGraph, FoldsAndParsesStacks) {
  // The unparsable line and the negative count are dropped, and surrounding spaces are trimmed.
  // The duplicate parse stacks sum to 3+1=4. Text is sorted by key, and the total is 5+2+4=11.
  FoldedStacks f = FoldedStacks::parse(
      "main;serve;parse 3\n"
      "main;serve 2\n"
      "not a stack line\n"
      "main;serve;parse 1\n"
      "main;x -4\n"
      "  main;idle 5  \n");
  EXPECT_EQ(f.text(), "main;idle 5\nmain;serve 2\nmain;serve;parse 4\n");
  EXPECT_EQ(f.total(), 11);

  FoldedStacks g;
  g.add({"a;b", "line\nbreak", ""}, 2);
  g.add({}, 1);
  g.add({"zero"}, 0);
  EXPECT_EQ(g.text(), "?? 1\na:b;line break;?? 2\n");

  // Deep stacks keep their root side; long names are cut; past the stack limit new
  // stacks are counted together.
  std::vector<std::string> names(FoldedStacks::kMaxDepth + 50, "f");
  // The 1000-byte root is cut to kMaxNameBytes, so the first ';' falls at that offset. The
  // kMaxDepth+50 frames are cut to kMaxDepth, and the root stays first.
  names[0] = std::string(1000, 'r');
  std::vector<std::string_view> views(names.begin(), names.end());
  FoldedStacks deep;
  deep.add(views, 1);
  const std::string& key = deep.stacks().begin()->first;
  EXPECT_EQ(count(key, ";") + 1, FoldedStacks::kMaxDepth);
  EXPECT_EQ(key.find(';'), FoldedStacks::kMaxNameBytes);
  FoldedStacks many;
  for (size_t i = 0; i < FoldedStacks::kMaxStacks + 10; ++i)
    many.add({"main", "f" + std::to_string(i)}, 1);
  // The first kMaxStacks distinct stacks are kept. The 10 extra ones are summed under "[more]",
  // and the total still counts all of them.
  EXPECT_EQ(many.stacks().size(), FoldedStacks::kMaxStacks + 1);
  EXPECT_EQ(many.stacks().at("[more]"), 10);
  EXPECT_EQ(many.total(), static_cast<int64_t>(FoldedStacks::kMaxStacks + 10));
  // Long stacks of long names meet the bound on the folded text first.
  FoldedStacks wide;
  std::vector<std::string> roots;
  for (int i = 0; i < 1000; ++i) roots.push_back(std::to_string(i));
  const std::string name(FoldedStacks::kMaxNameBytes, 'n');
  std::vector<std::string_view> stack(FoldedStacks::kMaxDepth, name);
  for (const auto& r : roots) {
    stack[0] = r;
    wide.add(stack, 1);
  }
  // Each stack here is kMaxDepth names of kMaxNameBytes, so the text bound cuts in before the
  // count of stacks does. All 1000 samples stay in the total.
  EXPECT_LT(wide.stacks().size(), 1000u);
  EXPECT_EQ(wide.stacks().count("[more]"), 1u);
  EXPECT_EQ(wide.total(), 1000);
  EXPECT_LE(wide.text().size(), FoldedStacks::kMaxBytes + wide.stacks().size() * 8);
}

TEST(FlameGraph, EscapesNamesForXml) {
  struct {
    std::string in, out;
  } cases[] = {
      {"main.(*T).M", "main.(*T).M"},
      {"<script>&\"'", "&lt;script&gt;&amp;&quot;&#39;"},
      {"Map[go.shape.int]", "Map[go.shape.int]"},
      {"\xe4\xb8\xad\xe6\x96\x87", "\xe4\xb8\xad\xe6\x96\x87"},
      {"bad\xff\xfe", "bad\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut\xe4\xb8", "cut\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {std::string("nul\0bell\x07", 9), "nul?bell?"},
  };
  // The five XML specials become entities, and valid multibyte UTF-8 passes unchanged. Each byte
  // of invalid, truncated or surrogate UTF-8 becomes one U+FFFD. NUL and BEL become '?'.
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.out) << c.in;
}

TEST(FlameGraph, WidthsFollowTheCountsAndTheFileIsValidXml) {
  FoldedStacks f;
  f.add({"main.main", "main.serve", "main.parse"}, 50);
  f.add({"main.main", "main.serve", "<evil & \"name\">"}, 25);
  f.add({"main.main", "main.idle\xff"}, 25);
  FlameGraphOptions opt;
  opt.title = "PID 7 CPU <test>";
  opt.width = 1020;  // 1000 px for the frames
  std::string svg = RenderFlameGraph(f, opt);
  EXPECT_EQ(xmlError(svg), "");
  EXPECT_NE(svg.find(">PID 7 CPU &lt;test&gt;</text>"), std::string::npos);
  EXPECT_NE(svg.find(">total: 100 samples</text>"), std::string::npos);
  // Six groups: the root "all" plus the five distinct frames, since main.main and main.serve are
  // shared.
  EXPECT_EQ(count(svg, "<g>"), 6u);  // all, main, serve, parse, evil, idle
  EXPECT_DOUBLE_EQ(widthOf(svg, "all"), 1000.0);
  EXPECT_DOUBLE_EQ(widthOf(svg, "main.main"), 1000.0);
  // 100 samples over 1000 px is 10 px per sample. serve holds 50+25=75 samples, giving 750. parse
  // holds 50, giving 500.
  EXPECT_DOUBLE_EQ(widthOf(svg, "main.serve"), 750.0);
  EXPECT_DOUBLE_EQ(widthOf(svg, "main.parse"), 500.0);
  EXPECT_DOUBLE_EQ(widthOf(svg, "&lt;evil &amp; &quot;name&quot;&gt;"), 250.0);
  EXPECT_NE(svg.find("main.parse (50 samples, 50.00%)"), std::string::npos);
  // The raw name never appears unescaped, only in its entity form.
  EXPECT_EQ(svg.find("<evil"), std::string::npos);

  // Nothing to draw is still a valid file.
  EXPECT_EQ(xmlError(RenderFlameGraph(FoldedStacks(), opt)), "");
}

TEST(FlameGraph, HugeInputsGiveABoundedFile) {
  FoldedStacks f;
  std::vector<std::string> names;
  for (int i = 0; i < 60; ++i)
    names.push_back("github.com/some/pkg.(*Type).Method" + std::to_string(i));
  for (int s = 0; s < 20000; ++s) {
    std::vector<std::string_view> stack(names.begin(), names.end());
    std::string leaf = "leaf" + std::to_string(s);
    // The leaf replaces a frame at depth 30 to 59, so the 20000 stacks share long prefixes but
    // differ near the top.
    stack[30 + s % 30] = leaf;
    f.add(stack, 1 + s % 3);
  }
  FlameGraphOptions opt;
  std::string svg = RenderFlameGraph(f, opt);
  // The number of groups is capped by kMaxRects, and the file stays under 6 MiB while remaining
  // valid XML.
  EXPECT_LE(count(svg, "<g>"), kMaxRects);
  EXPECT_LT(svg.size(), 6u << 20);
  EXPECT_EQ(xmlError(svg), "");
}

}  // namespace
}  // namespace vesk::evidence
