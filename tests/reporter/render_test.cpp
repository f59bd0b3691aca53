/*
 * Checks how hourly Markdown reports are rendered: thousands separators, the status-class line and
 * error rate, the full document for fixed inputs, and escaping of client-supplied methods and
 * paths in table cells. It also covers empty and oversized inputs and the brief summary.
 * RenderTest fixes an hour from 10:00 to 11:00 in the fixed zone, a generation time one second
 * later, and a SystemOverview filled in SetUp. Each test passes these, with its own resource and
 * request summaries, to BuildMarkdown or BuildBriefSummary and compares the text.
 */
#include "reporter/render.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "fixtures.h"

namespace vesk::reporter {
namespace {

using testing::local;

// commaInt keeps the sign and groups digits by three, including INT64_MIN, whose magnitude does
// not fit in int64. commaIntF rounds to the nearest integer, so 1234.5 gives 1,235, and caps 1e300
// at INT64_MAX.
TEST(RenderHelpers, CommaIntAndCommaIntF) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0"},
               {999, "999"},
               {1000, "1,000"},
               {-999, "-999"},
               {1234567, "1,234,567"},
               {-1234567, "-1,234,567"},
               {100000, "100,000"},
               {12345, "12,345"},
               {-12, "-12"},
               {INT64_MIN, "-9,223,372,036,854,775,808"}};
  for (const auto& c : cases) EXPECT_EQ(commaInt(c.n), c.want);
  EXPECT_EQ(commaIntF(1234.5), "1,235");
  EXPECT_EQ(commaIntF(999.4), "999");
  EXPECT_EQ(commaIntF(1e300), "9,223,372,036,854,775,807");
}

// Classes are listed in name order, whatever the input order. The error rate is the 4xx and 5xx
// share of Total, in percent with two decimals: 1 of 3 gives 33.33, and a zero Total gives 0.
TEST(RenderHelpers, StatusClassLineAndErrorRate) {
  LogSummary s;
  s.Total = 10;
  s.ByStatusClass = {{"5xx", 1}, {"2xx", 9}};
  EXPECT_EQ(statusClassLine(s.ByStatusClass), "2xx=9 / 5xx=1");
  EXPECT_EQ(errorRate(s), 10);
  s.Total = 3;
  s.ByStatusClass = {{"4xx", 1}, {"2xx", 2}};
  EXPECT_EQ(errorRate(s), 33.33);
  EXPECT_EQ(statusClassLine({}), "");
  EXPECT_EQ(errorRate(LogSummary{}), 0);
}

struct RenderTest : ::testing::Test {
  std::time_t start = local(2024, 5, 6, 10, 0);
  std::time_t end = start + 3600;
  std::time_t at = local(2024, 5, 6, 11, 0, 1);
  SystemOverview ov;
  void SetUp() override {
    ov.CPUAvg = 12.34;
    ov.CPUMax = 56.789;
    ov.MemAvg = 40.05;
    ov.MemMax = 41;
    ov.SampleCount = 3600;
    ov.Load1 = 0.5;
    ov.Load5 = 0.25;
    ov.Load15 = 1;
  }
};

// The ResourceSummary fields are positional, as the expected text shows: sample count, CPU
// average, p95 and max, then memory average, p95 and max. The ranking orders by average CPU, web
// above api, and leaves out idle, which has no samples; detail sections follow the same order with
// idle last. web has no request summary and gets the not-configured note, while idle's empty
// summary gets the no-records line. The error rate is (30+4)/1234 = 2.76%, and the 1234.5 total
// prints as 1,235.
TEST_F(RenderTest, WholeDocument) {
  ov.Disks = {{"/", 61.25, 12.3}, {"/data", 5, 0}};
  samples::ResourceSummary api{3600, 20.25, 30, 35.5, 10, 11, 12};
  samples::ResourceSummary web{10, 30, 31, 32, 1, 2, 3};
  std::map<std::string, samples::ResourceSummary> res = {
      {"api", api}, {"web", web}, {"idle", samples::ResourceSummary{}}};
  LogSummary s;
  s.Total = 1234;
  s.ByStatusClass = {{"2xx", 1200}, {"4xx", 30}, {"5xx", 4}};
  s.P50Ms = 3.14;
  s.P95Ms = 20;
  s.P99Ms = 99.99;
  // The '|' and the backtick in this path must come out as an escaped pipe inside a
  // double-backtick code span.
  s.TopByCount = {{"GET", "/a|b`c", 1000, 2.5, 4, 9.99, 2500}};
  s.TopByTotalTime = {{"POST", "/slow", 234, 5.5, 6.25, 7, 1234.5}};
  s.Slowest = {{"GET", "/x", 504, 3000.5}};
  std::map<std::string, LogSummary> req = {{"api", s}, {"idle", LogSummary{}}};
  std::string want =
      "# 小时报告 2024-05-06 10:00 ~ 11:00\n"
      "\n"
      "主机: `host-1`  |  生成时间: `2024-05-06T11:00:01`\n"
      "\n"
      "## 系统概览\n"
      "\n"
      "- CPU: 平均 12.3% / 最大 56.8%\n"
      "- 内存: 平均 40.0% / 最大 41.0%\n"
      "- 负载(1/5/15): 0.50 / 0.25 / 1.00\n"
      "- 磁盘使用:\n"
      "  - `/` 61.2% (free 12.3 GB)\n"
      "  - `/data` 5.0% (free 0.0 GB)\n"
      "- 系统采样次数: 3600\n"
      "\n"
      "## 资源消耗排名（按平均 CPU）\n"
      "\n"
      "| # | 服务 | CPU 平均 | CPU p95 | CPU 最大 | MEM 平均 | MEM 最大 |\n"
      "|---|---|---|---|---|---|---|\n"
      "| 1 | web | 30.0% | 31.0% | 32.0% | 1.0% | 3.0% |\n"
      "| 2 | api | 20.2% | 30.0% | 35.5% | 10.0% | 12.0% |\n"
      "\n"
      "## 各服务详情\n"
      "\n"
      "### web\n"
      "\n"
      "**资源消耗**\n"
      "\n"
      "- CPU: 平均 30.0% / p95 31.0% / 最大 32.0%\n"
      "- 内存: 平均 1.0% / p95 2.0% / 最大 3.0%\n"
      "- 采样次数: 10\n"
      "\n"
      "**请求统计**\n"
      "\n"
      "_(未配置 access_logs)_\n"
      "\n"
      "### api\n"
      "\n"
      "**资源消耗**\n"
      "\n"
      "- CPU: 平均 20.2% / p95 30.0% / 最大 35.5%\n"
      "- 内存: 平均 10.0% / p95 11.0% / 最大 12.0%\n"
      "- 采样次数: 3600\n"
      "\n"
      "**请求统计**\n"
      "\n"
      "- 总请求数: 1,234\n"
      "- 状态码: 2xx=1200 / 4xx=30 / 5xx=4  错误率: 2.76%\n"
      "- 延迟: p50 3.1ms / p95 20.0ms / p99 100.0ms\n"
      "\n"
      "**TOP 10 接口（按请求次数）**\n"
      "\n"
      "| # | Method | Path | Count | Avg ms | p95 ms | Max ms |\n"
      "|---|---|---|---|---|---|---|\n"
      "| 1 | GET | ``/a\\|b`c`` | 1,000 | 2.50 | 4.00 | 9.99 |\n"
      "\n"
      "**TOP 10 接口（按总耗时）**\n"
      "\n"
      "| # | Method | Path | Count | Total ms | Avg ms | p95 ms |\n"
      "|---|---|---|---|---|---|---|\n"
      "| 1 | POST | `/slow` | 234 | 1,235 | 5.50 | 6.25 |\n"
      "\n"
      "**最慢 10 个请求**\n"
      "\n"
      "| # | Method | Path | Status | Duration ms |\n"
      "|---|---|---|---|---|\n"
      "| 1 | GET | `/x` | 504 | 3000.50 |\n"
      "\n"
      "### idle\n"
      "\n"
      "**资源消耗**\n"
      "\n"
      "_本小时无资源采样_\n"
      "\n"
      "**请求统计**\n"
      "\n"
      "本小时无新增日志记录\n"
      "\n";
  EXPECT_EQ(BuildMarkdown(start, end, res, req, ov, "host-1", at), want);
}

// Cells split the way a table reader splits them: at every '|' that no backslash
// escapes.
size_t cellSeparators(const std::string& row) {
  // A backslash skips the character after it, so a\|b holds no separator while | a | b | holds
  // three.
  size_t n = 0;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row[i] == '\\') {
      ++i;
    } else {
      n += row[i] == '|';
    }
  }
  return n;
}

// Methods and paths are whatever a client sent: each stays one cell of one row.
TEST_F(RenderTest, RequestValuesStayInTheirCells) {
  // Expected forms: newlines and control characters appear as escapes, and '|' and backslash are
  // escaped. Backticks inside a path are fenced by a longer run with spaces at the edges, and
  // angle brackets pass through unchanged.
  struct Case {
    std::string method, path, shownMethod, shownPath;
  } cases[] = {
      {"GET", "/a\n| 9 | GET | `/forged` | 1 | 1.00 | 1.00 | 1.00 |", "GET",
       "``/a\\n\\| 9 \\| GET \\| `/forged` \\| 1 \\| 1.00 \\| 1.00 \\| 1.00 \\|``"},
      {"G|E\\T", "/p\\|q", "G\\|E\\\\T", "`/p\\\\\\|q`"},
      {"<img src=x>", "/`x`", "<img src=x>", "`` /`x` ``"},
      {"\x1b[2J", "/\r", "\\x1b[2J", "`/\\r`"},
  };
  for (const auto& c : cases) {
    LogSummary s;
    s.Total = 1;
    s.ByStatusClass = {{"2xx", 1}};
    s.TopByCount = {{c.method, c.path, 1, 1, 1, 1, 1}};
    s.TopByTotalTime = s.TopByCount;
    s.Slowest = {{c.method, c.path, 200, 1}};
    std::string doc =
        BuildMarkdown(start, end, {{"api", samples::ResourceSummary{}}}, {{"api", s}}, ov, "h", at);
    size_t rows = 0;
    for (const auto& line : base::split(doc, "\n")) {
      // Only rows that begin "| 1 |" or "| 9 |" are counted, so a forged row would push the count
      // above three. The third row belongs to the slowest-requests table, which has five columns;
      // the other tables have seven.
      if (line.rfind("| 1 |", 0) != 0 && line.rfind("| 9 |", 0) != 0) continue;
      ++rows;
      EXPECT_EQ(line.rfind("| 1 | " + c.shownMethod + " | " + c.shownPath + " | ", 0), 0u) << line;
      EXPECT_EQ(cellSeparators(line), rows == 3 ? 6u : 8u) << line;  // 5 or 7 columns
    }
    EXPECT_EQ(rows, 3u) << doc;
  }
}

// With no services, the document ends in the details heading and a no-services note, and the empty
// Disks list drops the disk line. Two services with empty summaries get no ranking and one
// no-samples note each.
TEST_F(RenderTest, NoServicesAndNoSamples) {
  std::string none = BuildMarkdown(start, end, {}, {}, ov, "h", at);
  const std::string tail = "## 各服务详情\n\n_未登记任何服务_\n";
  ASSERT_GE(none.size(), tail.size());
  EXPECT_EQ(none.substr(none.size() - tail.size()), tail);
  EXPECT_EQ(none.find("磁盘使用"), std::string::npos);

  std::string idle = BuildMarkdown(start, end, {{"a", {}}, {"b", {}}}, {}, ov, "h", at);
  EXPECT_EQ(idle.find("资源消耗排名"), std::string::npos);
  size_t first = idle.find("_本小时无资源采样_");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(idle.find("_本小时无资源采样_", first + 1), std::string::npos);
}

// Each service has one sample and an average CPU of i. Only the top five are ranked, s7 down to
// s3, but all seven get detail sections in descending order.
TEST_F(RenderTest, RankingShowsFiveOfSevenDetailsAll) {
  std::map<std::string, samples::ResourceSummary> res;
  for (int i = 1; i <= 7; ++i)
    res["s" + std::to_string(i)] = samples::ResourceSummary{1, double(i)};
  std::string doc = BuildMarkdown(start, end, res, {}, ov, "h", at);
  EXPECT_NE(doc.find("| 1 | s7 | 7.0%"), std::string::npos);
  EXPECT_NE(doc.find("| 5 | s3 | 3.0%"), std::string::npos);
  EXPECT_EQ(doc.find("| 6 |"), std::string::npos);
  size_t prev = 0;
  for (int i = 7; i >= 1; --i) {
    size_t at = doc.find("### s" + std::to_string(i) + "\n");
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, prev);
    prev = at;
  }
}

// Services are ordered by request count, with ties in name order, and only three are shown, so d
// is dropped. p95 prints without decimals (12.5 gives 12) and the error rate with one (345 of
// 12345 gives 2.8%). With no request summaries, the traffic part is left out.
TEST_F(RenderTest, BriefSummary) {
  LogSummary busy;
  busy.Total = 12345;
  busy.P95Ms = 12.5;
  busy.ByStatusClass = {{"2xx", 12000}, {"5xx", 345}};
  std::map<std::string, LogSummary> req = {
      {"a", LogSummary{}}, {"b", busy}, {"c", LogSummary{}}, {"d", LogSummary{}}};
  EXPECT_EQ(BuildBriefSummary(start, end, req, "h1", ov, "/r/2024-05-06/10.md"),
            "## 小时报告 05-06 10:00 ~ 11:00\n"
            "- 主机: `h1`\n"
            "- 系统 CPU: 平均 12.3% (最大 56.8%)  内存: 平均 40.0% (最大 41.0%)\n"
            "- 流量 Top:\n"
            "  - b: 12,345 req, p95 12ms, err 2.8%\n"
            "  - a: 0 req, p95 0ms, err 0.0%\n"
            "  - c: 0 req, p95 0ms, err 0.0%\n"
            "- 完整报告: `/r/2024-05-06/10.md`");
  EXPECT_EQ(BuildBriefSummary(start, end, {}, "h1", ov, "p").find("流量"), std::string::npos);
}

}  // namespace
}  // namespace vesk::reporter
