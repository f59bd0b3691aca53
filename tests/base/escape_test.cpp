/*
 * Runs each input through the five escapers and compares the results with the output expected for
 * each context: control escaping, Markdown text, a table cell, a code span, and a code span inside
 * a table. Each case names what it guards against, from forged log lines to broken UTF-8. The loop
 * also checks that escapeControl leaves already escaped output unchanged.
 */
#include <gtest/gtest.h>

#include "base/strings.h"

namespace vesk::base {
namespace {

// Holds one expected output per escaper, in the order the loop checks them. `what` labels a
// failing case.
struct Case {
  const char* what;
  std::string in;
  std::string control, markdown, cell, span, tableSpan;
};

TEST(Escape, EachContextWritesOutsideTextVisibly) {
  // Across the cases, control bytes, C1 codes, line separators, bidi overrides and invalid UTF-8
  // become backslash escapes in every context. Only the Markdown form turns <, > and & into
  // entities and escapes link, heading and emphasis marks. The cell form escapes only backslash,
  // backquote and pipe. Code spans use a backquote fence longer than any run inside, and add a
  // space of padding when the content starts or ends with a backquote.
  const Case cases[] = {
      {"plain text and CJK stay", "/srv/app 服务", "/srv/app 服务", "/srv/app 服务",
       "/srv/app 服务", "`/srv/app 服务`", "`/srv/app 服务`"},
      {"a forged log record", "x\n2026/01/01 00:00:00.000  [E]  forged",
       "x\\n2026/01/01 00:00:00.000  [E]  forged", "x\\n2026/01/01 00:00:00.000  \\[E\\]  forged",
       "x\\n2026/01/01 00:00:00.000  [E]  forged", "`x\\n2026/01/01 00:00:00.000  [E]  forged`",
       "`x\\n2026/01/01 00:00:00.000  [E]  forged`"},
      {"CR, tab, ESC, NUL, DEL", std::string("a\r\t\x1b[31mb\0c\x7f", 12),
       "a\\r\\t\\x1b[31mb\\x00c\\x7f", "a\\r\\t\\x1b\\[31mb\\x00c\\x7f",
       "a\\r\\t\\x1b[31mb\\x00c\\x7f", "`a\\r\\t\\x1b[31mb\\x00c\\x7f`",
       "`a\\r\\t\\x1b[31mb\\x00c\\x7f`"},
      {"C1 NEL and CSI as UTF-8", "a\xc2\x85z\xc2\x9b", "a\\u0085z\\u009b", "a\\u0085z\\u009b",
       "a\\u0085z\\u009b", "`a\\u0085z\\u009b`", "`a\\u0085z\\u009b`"},
      {"line separators and a bidi override", "a\xe2\x80\xa8z\xe2\x80\xa9\xe2\x80\xae",
       "a\\u2028z\\u2029\\u202e", "a\\u2028z\\u2029\\u202e", "a\\u2028z\\u2029\\u202e",
       "`a\\u2028z\\u2029\\u202e`", "`a\\u2028z\\u2029\\u202e`"},
      {"bytes that are not UTF-8", "a\xff\xc0\xafz\xe2\x80", "a\\xff\\xc0\\xafz\\xe2\\x80",
       "a\\xff\\xc0\\xafz\\xe2\\x80", "a\\xff\\xc0\\xafz\\xe2\\x80",
       "`a\\xff\\xc0\\xafz\\xe2\\x80`", "`a\\xff\\xc0\\xafz\\xe2\\x80`"},
      {"a surrogate encoded as UTF-8", "\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80",
       "\\xed\\xa0\\x80", "`\\xed\\xa0\\x80`", "`\\xed\\xa0\\x80`"},
      {"an HTML tag and a link", "<b>hi</b> [x](http://e.test) & !",
       "<b>hi</b> [x](http://e.test) & !",
       "&lt;b&gt;hi&lt;/b&gt; \\[x\\]\\(http://e.test\\) &amp; \\!",
       "<b>hi</b> [x](http://e.test) & !", "`<b>hi</b> [x](http://e.test) & !`",
       "`<b>hi</b> [x](http://e.test) & !`"},
      {"Markdown metacharacters", "\\`*_#+-|~", "\\`*_#+-|~", "\\\\\\`\\*\\_\\#\\+\\-\\|\\~",
       "\\\\\\`*_#+-\\|~", "``\\`*_#+-|~``", "``\\\\`*_#+-\\|~``"},
      {"a heading and a quote at the start", "# h\n> q", "# h\\n> q", "\\# h\\n&gt; q", "# h\\n> q",
       "`# h\\n> q`", "`# h\\n> q`"},
      {"a row forged in a table", "/a | 1 |\n| 2 | /b", "/a | 1 |\\n| 2 | /b",
       "/a \\| 1 \\|\\n\\| 2 \\| /b", "/a \\| 1 \\|\\n\\| 2 \\| /b", "`/a | 1 |\\n| 2 | /b`",
       "`/a \\| 1 \\|\\n\\| 2 \\| /b`"},
      {"a backquote closing a code span", "/x`<img>`", "/x`<img>`", "/x\\`&lt;img&gt;\\`",
       "/x\\`<img>\\`", "`` /x`<img>` ``", "`` /x`<img>` ``"},
      {"a run of backquotes", "a``b", "a``b", "a\\`\\`b", "a\\`\\`b", "```a``b```", "```a``b```"},
      {"empty", "", "", "", "", "``", "``"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escapeControl(c.in), c.control) << c.what;
    EXPECT_EQ(escapeMarkdown(c.in), c.markdown) << c.what;
    EXPECT_EQ(escapeTableCell(c.in), c.cell) << c.what;
    EXPECT_EQ(codeSpan(c.in), c.span) << c.what;
    EXPECT_EQ(tableCodeSpan(c.in), c.tableSpan) << c.what;
    // Control escapes are final: a second pass (the log layer over a value already
    // escaped) changes nothing.
    EXPECT_EQ(escapeControl(c.control), c.control) << c.what;
    // The Markdown form is checked as well, which shows that escapeControl leaves its backslashes
    // and entities as they are.
    EXPECT_EQ(escapeControl(c.markdown), c.markdown) << c.what;
  }
}

}  // namespace
}  // namespace vesk::base
