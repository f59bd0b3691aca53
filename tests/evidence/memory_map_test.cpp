/*
 * Tests the memory map evidence. classifyMappings puts each parsed /proc smaps mapping into a
 * MemClass. renderMemoryMap writes a before/after report, and memorySits reads back from it where
 * the memory sits. These results are combined with folded stacks, or compared across Go heap
 * profiles, into a mem hotspot. Recorded smaps files from the procfs test data give fixed
 * expectations. One test compiles a small C program, runs it as nobody and collects its map live.
 */
#include "evidence/memory_map.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "evidence/hotspot.h"
#include "support/as_nobody.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

using testing::readAll;

// Reads a recorded smaps file from the procfs test data and parses it into mappings.
std::vector<procfs::SmapsMapping> recorded(const std::string& name) {
  return procfs::parseSmaps(
      readAll(std::string(VESK_SOURCE_DIR) + "/tests/procfs/testdata/" + name));
}

TEST(MemoryMap, ClassesOfARecordedProcess) {
  const std::vector<procfs::SmapsMapping> maps = recorded("smaps_before");
  const std::vector<MemClass> classes = classifyMappings(maps);
  // classifyMappings gives one class per mapping, in the same order, so classes[i] belongs to
  // maps[i].
  ASSERT_EQ(classes.size(), maps.size());
  struct {
    uint64_t start;
    MemClass want;
  } cases[] = {
      {0x555555554000, MemClass::kFile},            // the executable
      {0x555555559000, MemClass::kBrkHeap},         // [heap]
      {0x7ffff0000000, MemClass::kMallocArena},     // a thread's arena, 64 MiB reserved
      {0x7ffff6c00000, MemClass::kThreadStack},     // above its guard page
      {0x7ffff7400000, MemClass::kLargeAnonymous},  // an 8 MiB mmap
      {0x7ffff7cd0000, MemClass::kShmem},           // /dev/shm, shared
      {0x7ffff7c9f000, MemClass::kAnonymous},       // small anonymous
  };
  // Each row finds its mapping by start address, and a missing address fails the row before
  // classes is indexed. Classes are compared by memClassName so a failure prints readable names.
  for (const auto& c : cases) {
    size_t i = 0;
    while (i < maps.size() && maps[i].start != c.start) ++i;
    ASSERT_LT(i, maps.size()) << std::hex << c.start;
    EXPECT_EQ(memClassName(classes[i]), memClassName(c.want)) << std::hex << c.start;
  }
  // Every mapping named [stack] is expected to be classed as a thread stack as well.
  for (size_t i = 0; i < maps.size(); ++i) {
    if (maps[i].name == "[stack]") {
      EXPECT_EQ(classes[i], MemClass::kThreadStack);
    }
  }
}

TEST(MemoryMap, WhereItSitsAndHowItGrew) {
  const auto before = recorded("smaps_before"), after = recorded("smaps_after");
  struct {
    const char* name;
    std::vector<procfs::SmapsMapping> before, after;
    const char* sits;
  } cases[] = {
      {"the heap grew", before, after, "[heap] +48 MB in 60 s"},
      {"nothing grew: the largest class", after, after, "[heap] 58 MB"},
      {"one read", {}, after, "[heap] 58 MB"},
      {"nothing read", {}, {}, ""},
  };
  // With both reads, the largest growth is reported. Without growth, or with only the later read,
  // the largest class is reported with its size. With nothing read, the result is empty. The heap
  // grew by 49216 in smaps' kB, which is shown as +48 MB.
  for (const auto& c : cases) {
    const std::string text = renderMemoryMap(4242, {{"Rss", 65892}}, c.before, c.after, 60);
    testing::TempDir dir;
    EXPECT_EQ(memorySits(dir.write("mem.txt", text)), c.sits) << c.name << "\n" << text;
  }
  const std::string text = renderMemoryMap(4242, {{"Rss", 65892}}, before, after, 60);
  // The status fields passed in are printed, padded, near the top of the report.
  EXPECT_NE(text.find("  Rss:             65892\n"), std::string::npos) << text;
  EXPECT_NE(text.find("brk heap"), std::string::npos);
  EXPECT_NE(text.find("+49216  [heap]"), std::string::npos) << text;
}

TEST(MemoryMap, MemoryHotspotNamesTheOwnCodeAndWhereItSits) {
  testing::TempDir dir;
  (void)dir.write("native-stacks-4242.folded",
                  "main;serve;cache_session_record;malloc [libc.so.6];[libc.so.6] 7\n"
                  "main;serve;cache_session_record 1\nmain;serve 2\n");
  (void)dir.write("mem-4242.txt",
                  renderMemoryMap(4242, {}, recorded("smaps_before"), recorded("smaps_after"), 60));
  // Eight of the 10 sampled stacks reach cache_session_record, 7 through malloc and 1 in it
  // directly; main;serve's 2 do not, so the share is 80.0%. For a memory incident the location is
  // where the memory sits, taken from the mem-4242.txt report.
  EXPECT_EQ(Line(ExtractHotspot(dir.path(), 4242, "native", "process_mem")),
            "hotspot(mem): cache_session_record → malloc  [heap] +48 MB in 60 s  sampled 80.0% "
            "of 10 stacks");
  // A CPU incident keeps the library.
  EXPECT_EQ(Line(ExtractHotspot(dir.path(), 4242, "native", "process_cpu")),
            "hotspot(cpu): cache_session_record → malloc  libc.so.6  sampled 80.0% of 10 stacks");
}

// A program of nobody's keeps 80 MB in the brk heap; the file the daemon writes about
// it is private and says where the memory sits.
TEST(MemoryMap, CollectsALiveProcess) {
  // The program has to run as nobody, so the test is skipped where that cannot be done.
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string bin = dir.file("session_cache");
  testing::RunOutcome cc = testing::runToEnd(
      {"cc", "-O1", "-o", bin, std::string(VESK_SOURCE_DIR) + "/tests/support/c/session_cache.c"});
  ASSERT_EQ(cc.status, 0) << cc.output;
  const std::string out = dir.file("out.txt");
  testing::Child child(
      {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", bin, "80000"}, out);
  // Polls the program's output every 50 ms for up to 600 tries, about 30 s, until it prints ready.
  for (int i = 0; i < 600 && readAll(out).find("ready") == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_NE(readAll(out).find("ready"), std::string::npos);

  testing::TempDir incident;
  // The last argument is 0 where the tests above pass 60; only the current map of the child is
  // needed here.
  ASSERT_TRUE(CollectMemoryMap(incident.path(), child.pid(), 0).ok());
  const std::string path = incident.file("mem-" + std::to_string(child.pid()) + ".txt");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The collected file is expected to be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string sits = memorySits(path);
  // sits must begin with "[heap] ", 7 characters, so stoi on the rest reads the heap size in MB;
  // at least 75 of the 80 MB is expected.
  ASSERT_EQ(sits.rfind("[heap] ", 0), 0u) << readAll(path);
  EXPECT_GE(std::stoi(sits.substr(7)), 75) << sits;
  EXPECT_NE(readAll(path).find("session_cache"), std::string::npos);
}

// A heap profile of stacks (leaf first) and their in-use bytes.
Profile heap(const std::vector<std::pair<std::vector<std::string>, int64_t>>& stacks) {
  Profile p;
  p.sampleTypes = {{"inuse_objects", "count"}, {"inuse_space", "bytes"}};
  std::map<std::string, uint64_t> ids;
  for (const auto& [frames, bytes] : stacks) {
    PprofSample s;
    for (const std::string& f : frames) {
      uint64_t& id = ids[f];
      // ids[f] inserts 0 for a new name, and the map's new size becomes its id, so ids start at 1
      // and 0 never stays assigned. Each id names one function in main.go and a location of one
      // line.
      if (id == 0) {
        id = ids.size();
        p.functions[id] = {f, "main.go"};
        p.locations[id] = {{id, 1}};
      }
      s.locationIds.push_back(id);
    }
    // Values follow sampleTypes: one object and the given bytes in use.
    s.values = {1, bytes};
    p.samples.push_back(s);
  }
  return p;
}

TEST(MemoryMap, GoHeapGrowthByFunction) {
  const int64_t mb = 1 << 20;
  const Profile start = heap({{{"runtime.mallocgc", "main.cacheSessions", "main.main"}, 10 * mb},
                              {{"main.buffers", "main.main"}, 5 * mb}});
  struct {
    const char* name;
    Profile end;
    const char* line;
  } cases[] = {
      {"the cache grew",
       heap({{{"runtime.mallocgc", "main.cacheSessions", "main.main"}, 60 * mb},
             {{"main.buffers", "main.main"}, 4 * mb},
             {{"runtime.malg", "main.spawn"}, 10 * mb}}),
       "hotspot(mem): main.cacheSessions  +50 MB in use in 30 s  heap profiles, 83.3% of the "
       "growth"},
      {"nothing grew", heap({{{"main.buffers", "main.main"}, 5 * mb}}), ""},
  };
  // cacheSessions grows from 10 to 60 MB, with runtime.mallocgc charged to it, and main.spawn
  // gains 10 MB while buffers shrinks. Only increases count, so 50 of 60 MB gives 83.3%. When
  // nothing grows there is no hotspot.
  for (const auto& c : cases)
    EXPECT_EQ(Line(heapGrowthHotspot(start, c.end, 30)), c.line) << c.name;
}

TEST(MemoryMap, MappingNamesAreEscaped) {
  std::vector<procfs::SmapsMapping> maps = procfs::parseSmaps(
      "7f0000000000-7f0000100000 r--p 00000000 fe:00 12 /tmp/x\x1b[2Jy\r\nRss: 8 kB\n");
  ASSERT_EQ(maps.size(), 1u);
  // The mapping name carries an escape byte and a carriage return; neither is expected to appear
  // raw in the report.
  const std::string text = renderMemoryMap(1, {}, maps, maps, 1);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace vesk::evidence
