/*
 * Tests PerfMap parsing of "start size name" lines, whose numbers are hexadecimal with or without
 * 0x, and the lookup of the entry covering an address. Where ranges overlap, a later line takes
 * what it covers and earlier entries keep the rest. Malformed or zero-size lines are dropped,
 * names are escaped and bounded, and Parse can cap the number of entries.
 */
#include "probe/perf_map.h"

#include <gtest/gtest.h>

#include <string>

namespace vesk::probe {
namespace {

TEST(PerfMap, FindsTheEntryHoldingAnAddress) {
  const std::string longName(600, 'n');
  struct Case {
    const char* what;
    std::string text;
    uint64_t pc;
    const char* want;  // nullptr: no entry
  } cases[] = {
      {"inside", "1000 100 JS:*work /a.js:1:2\n", 0x10ff, "JS:*work /a.js:1:2"},
      {"end is exclusive", "1000 100 a\n", 0x1100, nullptr},
      {"before the first", "1000 100 a\n", 0xfff, nullptr},
      {"0x prefixes and CRLF", "0x1000 0x10 a b\r\n", 0x1008, "a b"},
      {"later entry wins", "1000 100 old\n1080 10 new\n", 0x1088, "new"},
      {"older entry keeps what is not covered", "1000 100 old\n1080 10 new\n", 0x1090, "old"},
      {"older entry before the newer", "1000 100 old\n1080 10 new\n", 0x107f, "old"},
      {"newer covers several older", "1000 10 a\n1010 10 b\n1008 100 c\n", 0x1004, "a"},
      {"newer covers several older, inside", "1000 10 a\n1010 10 b\n1008 100 c\n", 0x1014, "c"},
      {"malformed lines skipped", "zz 10 x\n1000\n1000 10\n2000 zz y\n1000 10 ok\n", 0x1000, "ok"},
      {"zero size skipped", "1000 0 empty\n", 0x1000, nullptr},
      {"range wrapping the top", "ffffffffffffff00 1000 top\n", 0xffffffffffffffff - 1, "top"},
      {"control characters escaped", "1000 10 a\x1b[31mb\n", 0x1000, "a\\x1b[31mb"},
      {"no final newline", "1000 10 last", 0x1000, "last"},
  };
  // For "1000 10 a, 1010 10 b, 1008 100 c", 0x1004 lies before c starts and stays a, while 0x1014
  // falls inside c.
  for (const Case& c : cases) {
    PerfMap map = PerfMap::Parse(c.text);
    const std::string* got = map.find(c.pc);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.what;
    } else {
      ASSERT_NE(got, nullptr) << c.what;
      EXPECT_EQ(*got, c.want) << c.what;
    }
  }
}

TEST(PerfMap, BoundsEntriesAndNames) {
  PerfMap longName = PerfMap::Parse("1000 10 " + std::string(600, 'n') + "\n");
  ASSERT_NE(longName.find(0x1000), nullptr);
  // The 600-character name is cut to 512 characters and followed by "...".
  EXPECT_EQ(*longName.find(0x1000), std::string(512, 'n') + "...");

  std::string text;
  for (int i = 0; i < 100; ++i) text += std::to_string(1000 + i * 10) + " 10 f\n";
  // Numbers written in decimal are read as hex, so the entries start at 0x1000, 0x1010, 0x1020 and
  // 0x1030. A cap of 3 keeps the first three, so 0x1030 finds nothing.
  PerfMap capped = PerfMap::Parse(text, 3);
  EXPECT_EQ(capped.entries(), 3u);
  EXPECT_NE(capped.find(0x1000), nullptr);
  EXPECT_EQ(capped.find(0x1030), nullptr);
}

}  // namespace
}  // namespace vesk::probe
