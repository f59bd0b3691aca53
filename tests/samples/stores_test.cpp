/*
 * Tests the percentile rule, the per-service sample store and the system sample buffer, along with
 * their JSON output. Each StatsStore test starts from a fresh store made by twoServices. That
 * store's services are api and db. Record takes comm, command line, CPU, memory and timestamp, in
 * that order. The assertions pin down which records land in a service, the per-service cap of 3700
 * samples, the half-open time ranges, and the difference between absent lists and empty ones.
 */
#include "samples/stores.h"

#include <gtest/gtest.h>

#include "reporter/fixtures.h"

namespace vesk::samples {
namespace {

using reporter::testing::makeConfig;
using reporter::testing::service;

// Records with comm api-server still land in api, so the later "api" entry, whose pattern is
// other, does not take over the service.
std::shared_ptr<StatsStore> twoServices() {
  auto api = service("api", "api-server");
  auto db = service("db", "postgres");
  db.Match = "cmdline";
  // "api" repeated: one entry.
  return NewStatsStore(makeConfig("/tmp/unused", {api, db, service("api", "other")}));
}

// The cases fit an index of floor(n·p/100) into a sorted copy. Four values at p50 give index 2,
// which is 3. Two values at p50 give index 1, which is 2. One value at p99 gives index 0. An empty
// list gives 0.
TEST(Percentile, IndexRuleWithoutInterpolation) {
  struct Case {
    std::vector<double> values;
    double p, want;
  } cases[] = {
      {{}, 95, 0},     {{7}, 50, 7},
      {{7}, 99, 7},    {{5, 1, 3, 2}, 50, 3},  // index 2 of the sorted copy
      {{2, 1}, 50, 2},                         // p50 of two is the larger
  };
  for (const auto& c : cases) EXPECT_EQ(percentile(c.values, c.p), c.want);

  std::vector<double> hundred, twenty;
  for (int i = 100; i >= 1; --i) hundred.push_back(i);
  for (int i = 1; i <= 20; ++i) twenty.push_back(i);
  EXPECT_EQ(percentile(hundred, 95), 96);  // index 95
  EXPECT_EQ(percentile(twenty, 95), 20);   // index 19
  EXPECT_EQ(hundred.front(), 100);         // the caller's list keeps its order
}

// api gets 1 + 3701 = 3702 samples, and the cap of 3700 drops the two oldest, TS 3 and TS 100. A
// request for 3 returns the last three samples, TS 3798 to 3800. Zero or negative requests give no
// list.
TEST(StatsStore, RecordsMatchedProcessesOnlyAndCapsEachService) {
  auto store = twoServices();
  auto empty = store->RecentSeries(900);
  ASSERT_EQ(empty.size(), 2u);  // every configured service, without samples
  EXPECT_FALSE(empty["api"].has_value());
  EXPECT_FALSE(empty["db"].has_value());

  // The bash record names api-server only in its command line and is not kept, while the worker
  // record is kept for db through its command line. That stored db sample is CPU 2, Mem 3, TS 2.
  store->Record("bash", "bash -c api-server", 1, 1, 1);            // api matches by comm only
  store->Record("worker", "/usr/bin/postgres -D /data", 2, 3, 2);  // db by command line
  store->Record("api-server", "", 4, 5, 3);
  auto s = store->RecentSeries(900);
  ASSERT_TRUE(s["api"] && s["db"]);
  EXPECT_EQ(s["api"]->size(), 1u);
  EXPECT_EQ((*s["api"])[0].TS, 3);
  EXPECT_EQ((*s["db"])[0].Mem, 3);

  for (int i = 0; i < 3701; ++i) store->Record("api-server", "", i, i, 100 + i);
  auto after = store->RecentSeries(5000);
  ASSERT_EQ(after["api"]->size(), 3700u);
  EXPECT_EQ(after["api"]->front().TS, 101);  // the first two are gone
  EXPECT_EQ(after["api"]->back().TS, 3800);
  auto last = store->RecentSeries(3);
  ASSERT_EQ(last["api"]->size(), 3u);
  EXPECT_EQ((*last["api"])[0].TS, 3798);
  EXPECT_FALSE(store->RecentSeries(0)["api"].has_value());
  EXPECT_FALSE(store->RecentSeries(-1)["api"].has_value());
}

TEST(StatsStore, SummarizeCountsHalfOpenRangeAndZeroesEmptyServices) {
  auto store = twoServices();
  // Two processes of api interleaved: CPU 10,20,30,40 at TS 100..103.
  for (int i = 0; i < 4; ++i) store->Record("api-server", "", 10.0 * (i + 1), 50 - i, 100 + i);
  // The range is [100, 103), so CPU is 10, 20, 30 (average 20; p95 at index floor(3·0.95) = 2,
  // giving 30). Memory is 50, 49, 48 (average 49; sorted 48, 49, 50, so p95 at index 2 is 50).
  auto sum = store->Summarize(100, 103);  // TS 103 is out, TS 100 is in
  ASSERT_EQ(sum.size(), 2u);
  const ResourceSummary& a = sum["api"];
  EXPECT_EQ(a.Count, 3);
  EXPECT_DOUBLE_EQ(a.CPUAvg, 20);
  EXPECT_EQ(a.CPUP95, 30);
  EXPECT_EQ(a.CPUMax, 30);
  EXPECT_DOUBLE_EQ(a.MemAvg, 49);
  EXPECT_EQ(a.MemP95, 50);
  EXPECT_EQ(a.MemMax, 50);
  const ResourceSummary& d = sum["db"];
  EXPECT_EQ(d.Count, 0);
  EXPECT_EQ(d.CPUAvg + d.CPUP95 + d.CPUMax + d.MemAvg + d.MemP95 + d.MemMax, 0);
  EXPECT_EQ(store->Summarize(0, 50)["api"].Count, 0);
}

// There are 7200 records at two a second, and the cap keeps the last 3700. That drops the first
// 3500, so the kept samples run from TS 1750 to 3599.5. Summarize(0, 1750) excludes TS 1750 and
// counts nothing.
TEST(StatsStore, ServiceWithTwoProcessesKeepsAboutHalfAnHour) {
  auto store = twoServices();
  for (int sec = 0; sec < 3600; ++sec) {
    store->Record("api-server", "", 1, 1, sec);
    store->Record("api-server", "", 1, 1, sec + 0.5);
  }
  EXPECT_EQ(store->Summarize(0, 3600)["api"].Count, 3700);  // the last 1850 seconds
  EXPECT_EQ(store->Summarize(0, 1750)["api"].Count, 0);
}

// Append takes timestamp, CPU and memory. Range is half-open, so [2, 5) gives TS 2, 3 and 4. A
// range with no samples gives no list rather than an empty one. After 4001 appends the cap of 4000
// has dropped TS 0, and Recent(900) covers TS 3101 to 4000.
TEST(SysBuffer, CapRangeRecentAndAbsentLists) {
  auto buf = NewSysBuffer();
  EXPECT_FALSE(buf->Snapshot().has_value());
  EXPECT_FALSE(buf->Recent(900).has_value());
  EXPECT_FALSE(buf->Range(0, 1e12).has_value());

  for (int i = 0; i < 10; ++i) buf->Append(i, i * 2, i * 3);
  EXPECT_EQ(buf->Recent(900)->size(), 10u);
  auto r = buf->Range(2, 5);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].TS, 2);
  EXPECT_EQ((*r)[0].CPU, 4);
  EXPECT_EQ((*r)[0].Mem, 6);
  EXPECT_FALSE(buf->Range(20, 30).has_value());

  for (int i = 10; i < 4001; ++i) buf->Append(i, 0, 0);
  auto all = buf->Snapshot();
  ASSERT_EQ(all->size(), 4000u);
  EXPECT_EQ(all->front().TS, 1);
  auto recent = buf->Recent(900);
  ASSERT_EQ(recent->size(), 900u);
  EXPECT_EQ(recent->front().TS, 3101);
  EXPECT_EQ(recent->back().TS, 4000);
}

// An absent Samples value is written as null. The summary fields come out in constructor order:
// count, the three CPU values, then the three memory values.
TEST(StatsJSON, SampleListsAndSummaries) {
  json::Writer w;
  w.beginArray();
  writeJSON(w, Samples{});
  writeJSON(w, Samples{std::vector<Sample>{{1.5, 2, 0.25}}});
  writeJSON(w, ResourceSummary{3, 1.5, 2, 2.5, 0.1, 0.2, 0.3});
  w.endArray();
  EXPECT_EQ(w.str(),
            R"([null,[{"TS":1.5,"CPU":2,"Mem":0.25}],{"count":3,"cpu_avg":1.5,"cpu_p95":2,)"
            R"("cpu_max":2.5,"mem_avg":0.1,"mem_p95":0.2,"mem_max":0.3}])");
}

}  // namespace
}  // namespace vesk::samples
