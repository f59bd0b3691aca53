// The report API over a real Reporter and fixture report folders.

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/timefmt.h"
#include "reporter/reporter.h"
#include "web/web_fixture.h"

namespace vesk::web {
namespace {

using webtest::Running;

constexpr double kNow = 1714557300;  // a fixed report clock

// A reporting fixture: cfg is built from log's path and out from cfg, so the member order matters.
struct Reports {
  testing::TempDir log;
  std::shared_ptr<config::Config> cfg = webtest::makeConfig(log.path());
  std::shared_ptr<reporter::Reporter> rep;
  std::string out = cfg->Report.OutputDir;

  // Enables reporting and builds a reporter whose wall clock always returns kNow, which fixes the
  // date of a manual report.
  Reports() {
    cfg->Report.Enabled = true;
    reporter::ReporterOptions opts;
    opts.clock = base::Clock::Real();
    opts.clock.wall = [] { return kNow; };
    opts.hostname = "web-01";
    rep = reporter::NewReporter(cfg, samples::NewStatsStore(cfg), samples::NewSysBuffer(), nullptr,
                                opts);
  }
  // Each call starts a fresh server sharing the same reporter.
  Running start() const {
    web::Subsystems subs;
    subs.rep = rep;
    return webtest::start(cfg, subs);
  }
};

TEST(ReportList, NewestDateFirstThenFileNamesDescending) {
  Reports r;
  Running srv = r.start();
  // Only the reporter's hidden state folder so far: no report.
  EXPECT_EQ(srv.get("/api/reports").body, "null");

  // Only HH.md or HH-manual.md files in a date folder count; notes.txt, a .md.bak file, a hidden
  // folder and a loose .md at the top level must all be ignored.
  for (const char* f :
       {"2024-05-01/09.md", "2024-05-02/13.md", "2024-05-02/14.md", "2024-05-02/13-manual.md",
        "2024-05-02/notes.txt", "2024-05-02/15.md.bak", ".hidden/01.md", "2024-05-03.md"})
    r.log.write("reports/" + std::string(f), "x");
  EXPECT_TRUE(base::mkdirAll(r.out + "/2024-05-02/16.md").ok());  // a directory, not a report

  auto res = srv.get("/api/reports");
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  // Dates descend, then file names descend within a date: 14.md, 13.md, then 13-manual.md, since
  // '.' sorts above '-'.
  EXPECT_EQ(res.body, R"([{"date":"2024-05-02","hour":"14","file":"14.md","manual":false},)"
                      R"({"date":"2024-05-02","hour":"13","file":"13.md","manual":false},)"
                      R"({"date":"2024-05-02","hour":"13","file":"13-manual.md","manual":true},)"
                      R"({"date":"2024-05-01","hour":"09","file":"09.md","manual":false}])");

  // With the output folder gone the list is null again.
  EXPECT_TRUE(base::removeAll(r.out).ok());
  EXPECT_EQ(srv.get("/api/reports").body, "null");
}

TEST(Report, ServesMarkdownAndRejectsBadNames) {
  Reports r;
  // Markup and & come back unchanged: markdown is served as it is.
  r.log.write("reports/2024-05-02/14.md", "# 服务报告 <b>&\n");
  r.log.write("reports/2024-05-02/14.txt", "text");
  r.log.write("secret.md", "SECRET");
  Running srv = r.start();

  auto md = srv.get("/api/report?date=2024-05-02&file=14.md");
  EXPECT_EQ(md.status, 200);
  EXPECT_EQ(md.header("content-type"), "text/markdown; charset=utf-8");
  EXPECT_EQ(md.body, "# 服务报告 <b>&\n");

  struct Case {
    std::string query;
    int status;
  } cases[] = {
      {"date=2024-05-02&file=14.txt", 400},
      {"date=2024-05-02", 400},
      {"file=14.md", 400},
      {"date=..&file=secret.md", 400},
      {"date=%2e%2e&file=secret.md", 400},
      {"date=2024-05-02&file=..%2F..%2Fsecret.md", 400},
      {"date=2024-05-02/..&file=14.md", 400},
      {"date=2024-05-02&file=14.md%00.md", 400},
      {"date=2024-05-02&file=13.md", 404},
      {"date=2024-05-09&file=14.md", 404},
  };
  for (const auto& c : cases) {
    auto got = srv.get("/api/report?" + c.query);
    EXPECT_EQ(got.status, c.status) << c.query;
    EXPECT_EQ(got.body, "") << c.query;
  }
}

TEST(ReportNow, WritesAManualReportOrTellsTheError) {
  Reports r;
  Running srv = r.start();
  auto res = srv.post("/api/report/now");
  ASSERT_EQ(res.status, 200);
  auto j = nlohmann::json::parse(res.body);
  ASSERT_TRUE(j.contains("path")) << res.body;
  std::string path = j["path"];
  // The manual report is filed under the date of kNow minus one hour.
  std::string date = base::dateText(std::time_t(kNow) - 3600);
  // rfind at position 0 checks that the path starts with out/date/.
  EXPECT_EQ(path.rfind(r.out + "/" + date + "/", 0), 0u) << path;
  EXPECT_TRUE(base::pathExists(path));

  // The new report shows up in the list as a manual one.
  auto list = nlohmann::json::parse(srv.get("/api/reports").body);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["manual"], true);

  // A date folder that cannot be created: the error comes back as JSON.
  EXPECT_TRUE(base::removeAll(r.out + "/" + date).ok());
  // A plain file takes the date folder's place, so the reporter cannot create the folder.
  r.log.write("reports/" + date, "a file where the folder should be");
  auto failed = srv.post("/api/report/now");
  // A failed report still answers 200; the error is carried in the JSON body.
  EXPECT_EQ(failed.status, 200);
  auto e = nlohmann::json::parse(failed.body);
  ASSERT_TRUE(e.contains("error")) << failed.body;
  EXPECT_FALSE(e["error"].get<std::string>().empty());
  EXPECT_FALSE(e.contains("path"));
}

TEST(Reports, DisabledAnswers) {
  testing::TempDir log;
  log.write("reports/2024-05-02/14.md", "x");
  Running srv = webtest::start(webtest::makeConfig(log.path()));
  // Disabled, the list is an empty array, whereas an enabled reporter with no reports gives null.
  EXPECT_EQ(srv.get("/api/reports").body, "[]");
  // With reporting off every report request is 404, even those that would be 400 when it is on.
  for (const char* q : {"date=2024-05-02&file=14.md", "date=..&file=x.txt", ""}) {
    auto got = srv.get(std::string("/api/report?") + q);
    EXPECT_EQ(got.status, 404) << q;
    EXPECT_EQ(got.body, "");
  }
  auto now = srv.post("/api/report/now");
  // Asking for a report while reporting is off is 503 with an empty body.
  EXPECT_EQ(now.status, 503);
  EXPECT_EQ(now.body, "");
}

}  // namespace
}  // namespace vesk::web
