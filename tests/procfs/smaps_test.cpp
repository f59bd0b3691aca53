/*
 * Tests the smaps parsers against text recorded from a live process and kept in the source tree's
 * testdata, and against hand-made damaged input. parseSmaps turns each header line into a mapping
 * and fills its size fields from the lines that follow. parseSmapsRollup yields one number per
 * field name.
 */
#include "procfs/smaps.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk::procfs {
namespace {

// VESK_SOURCE_DIR comes from the build, so the recordings are found whatever directory the test
// runs in.
std::string recorded(const std::string& name) {
  return vesk::testing::readAll(std::string(VESK_SOURCE_DIR) + "/tests/procfs/testdata/" + name);
}

// Linear search by start address; returns nullptr when no mapping starts there.
const SmapsMapping* at(const std::vector<SmapsMapping>& maps, uint64_t start) {
  for (const SmapsMapping& m : maps)
    if (m.start == start) return &m;
  return nullptr;
}

TEST(Smaps, MappingsOfARecordedProcess) {
  const std::vector<SmapsMapping> maps = parseSmaps(recorded("smaps_before"));
  // The recording holds exactly 31 mappings, so any header line the parser drops or adds shows up
  // here.
  ASSERT_EQ(maps.size(), 31u);
  struct {
    uint64_t start, end;
    const char* perms;
    const char* name;
    uint64_t rssKB, anonymousKB;
  } cases[] = {
      {0x555555559000, 0x555555f04000, "rw-p", "[heap]", 9852, 9852},
      {0x7ffff0000000, 0x7ffff0021000, "rw-p", "", 4, 4},
      {0x7ffff0021000, 0x7ffff4000000, "---p", "", 0, 0},
      {0x7ffff7cd0000, 0x7ffff7dd0000, "rw-s", "/dev/shm/vesk rec", 1024, 0},
  };
  for (const auto& c : cases) {
    const SmapsMapping* m = at(maps, c.start);
    ASSERT_NE(m, nullptr) << std::hex << c.start;
    EXPECT_EQ(m->end, c.end);
    EXPECT_EQ(m->perms, c.perms);
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->rssKB, c.rssKB) << c.name;
    EXPECT_EQ(m->anonymousKB, c.anonymousKB) << c.name;
    // sizeKB is derived from the range. For the heap, 0x555555f04000 - 0x555555559000 = 0x9AB000
    // bytes, which is 9900 kB.
    EXPECT_EQ(m->sizeKB, (c.end - c.start) / 1024);
  }
}

// Each case names how the text is damaged; a header that fails to parse is dropped together with
// the field lines under it.
TEST(Smaps, DamagedTextGivesFewerMappings) {
  const std::string text = recorded("smaps_before");
  struct {
    const char* name;
    std::string text;
    size_t mappings;
  } cases[] = {
      {"empty", "", 0},
      {"fields before any mapping", "Rss: 8 kB\nSize: 4 kB\n", 0},
      {"cut inside the first mapping", text.substr(0, 120), 1},
      {"garbled range", "zz-55 rw-p 00000000 00:00 0 [heap]\nRss: 4 kB\n", 0},
      {"no device", "1000-2000 rw-p 00000000 0 [heap]\n", 0},
      {"the top of the address space",
       "ffffffffff600000-ffffffffff601000 --xp 0 00:00 0 [vsyscall]\n", 1},
      {"seventeen digits", "1ffffffffff600000-ffffffffff601000 --xp 0 00:00 0 [vsyscall]\n", 0},
      {"a line too short", "1000-2000\n", 0},
  };
  // The case name is printed on failure to show which damaged input miscounted.
  for (const auto& c : cases) EXPECT_EQ(parseSmaps(c.text).size(), c.mappings) << c.name;
}

TEST(Smaps, Rollup) {
  const std::map<std::string, uint64_t> r = parseSmapsRollup(recorded("smaps_rollup"));
  EXPECT_EQ(r.at("Rss"), 65892u);
  EXPECT_EQ(r.at("Anonymous"), 63464u);
  EXPECT_EQ(r.at("Swap"), 0u);
  // THPeligible is not kept in the rollup map.
  EXPECT_EQ(r.count("THPeligible"), 0u);
  // A field whose value is not a number is dropped rather than stored as zero.
  EXPECT_TRUE(parseSmapsRollup("Rss: lots\n").count("Rss") == 0);
}

}  // namespace
}  // namespace vesk::procfs
