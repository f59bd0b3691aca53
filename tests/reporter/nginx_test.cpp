// Against a real nginx: the access log it writes is parsed, reported and
// followed across a rotation done by nginx itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "fixtures.h"
#include "reporter/reporter.h"
#include "support/nginx_server.h"
#include "support/temp_dir.h"

namespace vesk::reporter {
namespace {

using vesk::testing::NginxServer;
using vesk::testing::readAll;
using vesk::testing::TempDir;

// The status and request time of every line, read independently of the parser.
struct Line {
  int status;
  double ms;
};
std::vector<Line> linesOf(const std::string& text) {
  std::vector<Line> out;
  for (const std::string& l : base::split(text, "\n")) {
    auto f = base::splitFields(l);
    if (f.size() < 10) continue;
    double secs = 0;
    base::parseDouble(f.back(), secs);
    out.push_back({std::atoi(f[8].c_str()), secs * 1000});
  }
  return out;
}

// Polls up to 500 times, 20 ms apart, for about 10 seconds in all.
bool waitFor(const std::function<bool()>& ok) {
  for (int i = 0; i < 500; ++i) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(Nginx, RealAccessLogIsReportedAndFollowedAcrossRotation) {
  TempDir dir;
  std::string error;
  auto nginx = NginxServer::Start(dir.path(), &error);
  if (!nginx) GTEST_SKIP() << "nginx unavailable: " << error;
  ASSERT_EQ(nginx->Get("/warmup"), 200);  // before the reporter: never reported
  ASSERT_TRUE(waitFor([&] { return !readAll(nginx->accessLog()).empty(); }));

  config::AccessLog al{nginx->accessLog(), "nginx", ""};
  auto cfg = testing::makeConfig(dir.path(), {testing::service("web", "nginx", {al})});
  auto stats = samples::NewStatsStore(cfg);
  auto sys = samples::NewSysBuffer();
  auto reporter = NewReporter(cfg, stats, sys, nullptr);
  // before marks where this test's traffic starts, so the expected values come only from the bytes
  // written after it.
  size_t before = readAll(nginx->accessLog()).size();

  struct Req {
    std::string path;
    int status, times;
  } traffic[] = {{"/", 200, 5},
                 {"/items/12345?full=1", 200, 3},
                 {"/missing", 404, 3},
                 {"/boom", 500, 2},
                 {"/moved", 301, 1}};
  int sent = 0;
  for (const auto& r : traffic)
    for (int i = 0; i < r.times; ++i, ++sent) ASSERT_EQ(nginx->Get(r.path), r.status);
  ASSERT_TRUE(waitFor(
      [&] { return linesOf(readAll(nginx->accessLog()).substr(before)).size() == size_t(sent); }));
  std::vector<Line> lines = linesOf(readAll(nginx->accessLog()).substr(before));

  auto path = reporter->GenerateNow();
  ASSERT_TRUE(path.ok()) << path.error();
  std::string doc = readAll(path.value());
  std::vector<double> ms;
  for (const auto& l : lines) ms.push_back(l.ms);
  std::sort(ms.begin(), ms.end());
  // Nearest-rank index min(n-1, floor(n*p/100)) over the sorted times; with 14 lines, p95 takes
  // index 13.
  auto pct = [&](double p) { return ms[std::min(ms.size() - 1, size_t(ms.size() * p / 100))]; };
  // 14 requests: 2xx = 5+3 = 8, 3xx 1, 4xx 3 and 5xx 2. The error rate counts 4xx and 5xx, so
  // (3+2)/14 = 35.71%.
  EXPECT_NE(doc.find("- 总请求数: 14\n- 状态码: 2xx=8 / 3xx=1 / 4xx=3 / 5xx=2  错误率: 35.71%\n"),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find(base::sprintf("- 延迟: p50 %.1fms / p95 %.1fms / p99 %.1fms\n", pct(50),
                                   pct(95), pct(99))),
            std::string::npos)
      << doc;
  EXPECT_NE(doc.find("| 1 | GET | `/` | 5 |"), std::string::npos) << doc;
  EXPECT_NE(doc.find("| 2 | GET | `/items/:id?full=1` | 3 |"), std::string::npos) << doc;
  EXPECT_EQ(doc.find("/warmup"), std::string::npos);

  // Rotation by nginx: the old log renamed away, nginx reopens its log.
  LogTracker tracker(dir.file("state"), nginx->accessLog(), "nginx", "");
  // The tracker was built before the rename, so it starts at the end of the old log. The reopened
  // file has another inode and is read from its start.
  ASSERT_EQ(::rename(nginx->accessLog().c_str(), (nginx->accessLog() + ".1").c_str()), 0);
  ASSERT_TRUE(nginx->Reopen());
  ASSERT_TRUE(waitFor([&] { return base::pathExists(nginx->accessLog()); }));
  // Requests until one lands in the new file (the workers reopen a moment later).
  ASSERT_TRUE(waitFor([&] {
    nginx->Get("/probe");
    return !readAll(nginx->accessLog()).empty();
  }));
  ASSERT_EQ(nginx->Get("/after/42"), 200);
  ASSERT_EQ(nginx->Get("/missing"), 404);
  ASSERT_TRUE(
      waitFor([&] { return readAll(nginx->accessLog()).find("/missing") != std::string::npos; }));
  std::vector<Line> fresh = linesOf(readAll(nginx->accessLog()));
  std::vector<Record> got = tracker.ReadNew();
  ASSERT_EQ(got.size(), fresh.size());  // the new file from its start
  EXPECT_EQ(got.front().Path, "/probe");
  // The second-to-last record is /after/42, with its digits normalized.
  EXPECT_EQ(got[got.size() - 2].Path, "/after/:id");
  EXPECT_EQ(got.back().Status, 404);
  // Each duration must equal the seconds parsed independently from the same line, times 1000.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_DOUBLE_EQ(got[i].DurationMs, fresh[i].ms);
}

}  // namespace
}  // namespace vesk::reporter
