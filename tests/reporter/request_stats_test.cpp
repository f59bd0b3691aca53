/*
 * Checks Aggregate, which turns a list of per-request Records into a LogSummary. The summary holds
 * counts per status class, overall p50/p95/p99, and three lists cut at the given limit: endpoints
 * by count, endpoints by total time, and the slowest single requests. Endpoints are keyed by
 * method plus path, ties keep first-seen order, and figures are rounded to two decimals.
 */
#include "reporter/request_stats.h"

#include <gtest/gtest.h>

namespace vesk::reporter {
namespace {

// Fields in order: method, path, status, duration in ms.
Record rec(const std::string& method, const std::string& path, int64_t status, double ms) {
  return Record{method, path, status, ms};
}

TEST(Aggregate, NoRecords) {
  LogSummary s = Aggregate({}, 10);
  EXPECT_EQ(s.Total, 0);
  EXPECT_TRUE(s.ByStatusClass.empty());
  EXPECT_TRUE(s.TopByCount.empty() && s.TopByTotalTime.empty() && s.Slowest.empty());
  EXPECT_EQ(s.P50Ms + s.P95Ms + s.P99Ms, 0);
}

TEST(Aggregate, StatusClassesAndEndpoints) {
  std::vector<Record> rs = {
      rec("GET", "/a", 200, 1),  rec("POST", "/a", 201, 2), rec("GET", "/a", 301, 3),
      rec("GET", "/b", 404, 4),  rec("GET", "/a", 500, 0),  rec("GET", "/c", 0, 0),
      rec("GET", "/c", 1000, 0), rec("GET", "/c", -150, 0),
  };
  LogSummary s = Aggregate(rs, 10);
  EXPECT_EQ(s.Total, 8);
  // Classes are status/100 with "xx" appended, integer division truncating toward zero: 0 gives
  // 0xx, 1000 gives 10xx, -150 gives -1xx.
  std::map<std::string, int64_t> want = {{"2xx", 2}, {"3xx", 1},  {"4xx", 1}, {"5xx", 1},
                                         {"0xx", 1}, {"10xx", 1}, {"-1xx", 1}};
  EXPECT_EQ(s.ByStatusClass, want);
  // GET /a and GET /c both have 3 records; GET /a was seen first, so it leads.
  ASSERT_EQ(s.TopByCount.size(), 4u);  // GET /a, GET /c, POST /a, GET /b
  EXPECT_EQ(s.TopByCount[0].Method + " " + s.TopByCount[0].Path, "GET /a");
  EXPECT_EQ(s.TopByCount[0].Count, 3);
  EXPECT_EQ(s.TopByCount[1].Path, "/c");
}

TEST(Aggregate, EndpointFiguresAndOverallPercentiles) {
  LogSummary s = Aggregate({rec("GET", "/x", 200, 1), rec("GET", "/x", 200, 2),
                            rec("GET", "/x", 200, 3), rec("GET", "/x", 200, 4)},
                           10);
  ASSERT_EQ(s.TopByCount.size(), 1u);
  const EndpointStat& e = s.TopByCount[0];
  EXPECT_EQ(e.Count, 4);
  // Average 10/4 = 2.5; p95 and max are both the largest value, 4.
  EXPECT_EQ(e.AvgMs, 2.5);
  EXPECT_EQ(e.P95Ms, 4);
  EXPECT_EQ(e.MaxMs, 4);
  EXPECT_EQ(e.TotalMs, 10);
  EXPECT_EQ(s.P50Ms, 3);  // index 2 of 4
  EXPECT_EQ(s.P99Ms, 4);

  LogSummary one = Aggregate({rec("GET", "/y", 200, 12.345)}, 10);
  // 12.345 rounds to 12.35, for the percentiles and for the slowest list alike.
  EXPECT_EQ(one.P50Ms, 12.35);
  EXPECT_EQ(one.P95Ms, 12.35);
  EXPECT_EQ(one.P99Ms, 12.35);
  EXPECT_EQ(one.Slowest[0].DurationMs, 12.35);
}

TEST(Aggregate, TopListsAreCutAtTheLimitLargestFirst) {
  std::vector<Record> rs;
  for (int ep = 1; ep <= 12; ++ep)
    for (int i = 0; i < ep; ++i) rs.push_back(rec("GET", "/e" + std::to_string(ep), 200, 13 - ep));
  LogSummary s = Aggregate(rs, 10);
  ASSERT_EQ(s.TopByCount.size(), 10u);
  EXPECT_EQ(s.TopByCount[0].Path, "/e12");
  // By count, /e12 down to /e3; /e1 and /e2 fall past the limit of 10.
  EXPECT_EQ(s.TopByCount[9].Path, "/e3");
  // Total time ep*(13-ep): 42 for 6 and 7, ties keep first-seen order.
  ASSERT_EQ(s.TopByTotalTime.size(), 10u);
  EXPECT_EQ(s.TopByTotalTime[0].Path, "/e6");
  EXPECT_EQ(s.TopByTotalTime[1].Path, "/e7");
}

TEST(Aggregate, SlowestKeepsFileOrderForEqualDurations) {
  std::vector<Record> rs;
  for (int i = 0; i < 15; ++i) rs.push_back(rec("GET", "/r" + std::to_string(i), 200, i + 0.005));
  rs.push_back(rec("GET", "/twin-a", 200, 14.005));
  rs.push_back(rec("GET", "/twin-b", 200, 14.005));
  LogSummary s = Aggregate(rs, 10);
  ASSERT_EQ(s.Slowest.size(), 10u);
  EXPECT_EQ(s.Slowest[0].Path, "/r14");
  // The two twins tie with /r14 at 14.005 and follow it in input order.
  EXPECT_EQ(s.Slowest[1].Path, "/twin-a");
  EXPECT_EQ(s.Slowest[2].Path, "/twin-b");
  EXPECT_EQ(s.Slowest[3].Path, "/r13");
  // 13.005 rounds to 13.01.
  EXPECT_EQ(s.Slowest[3].DurationMs, 13.01);
  EXPECT_EQ(s.Slowest[9].Path, "/r7");
  // A limit of 0 empties the lists.
  EXPECT_EQ(Aggregate(rs, 0).Slowest.size(), 0u);
}

}  // namespace
}  // namespace vesk::reporter
