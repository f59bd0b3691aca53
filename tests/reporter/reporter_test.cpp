/*
 * Tests for the hourly reporter, run against a fake clock, a temp directory holding the access
 * logs and a fake procfs tree, and a push callback that keeps each message's markdown. Each test
 * sets fixture fields, builds the reporter with make(), and then either calls its methods directly
 * or drives Run() through fake.onWait hooks. Those hooks append log lines at chosen times and call
 * Stop(). The tests then read the markdown written under reports/<date>/. Fields that cfg() and
 * make() read (maxRecords, push, statfs, statfsTimeout) must be set before make(), and each make()
 * also replaces the shared stats store.
 */
#include "reporter/reporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "fixtures.h"
#include "logging/capture.h"
#include "support/temp_dir.h"

namespace vesk::reporter {
namespace {

using testing::FakeClock;
using testing::local;
using testing::nginxLine;
using testing::service;
using vesk::testing::readAll;
using vesk::testing::TempDir;

// A fatal ASSERT inside this void helper returns only from the helper, so the calling test carries
// on after a failed open.
void append(const std::string& path, const std::string& text) {
  FILE* f = std::fopen(path.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// The search restarts one byte past each hit, so overlapping hits count: "aaa" holds "aa" twice.
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Sets atime and mtime to the whole second of t, dropping any fraction; a symlink is touched
// itself rather than its target.
void setMtime(const std::string& path, double t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0);
}

struct ReporterTest : ::testing::Test {
  TempDir dir;
  std::string apiLog = dir.file("api.log");
  std::string webLog = dir.file("web.log");  // appears later
  std::string proc = dir.file("proc");
  FakeClock fake;
  std::vector<std::string> pushed;
  std::shared_ptr<samples::StatsStore> stats;
  std::shared_ptr<samples::SysBuffer> sysBuf = samples::NewSysBuffer();
  // Read by cfg() on every make(), so a change affects only reporters built afterwards.
  int64_t maxRecords = 200000;
  bool push = false;
  procfs::StatfsFunc statfs;  // null: statfs(2)
  std::chrono::milliseconds statfsTimeout{3000};

  // Fake procfs: the cpu line gives the first CPU reading that a later test diffs against, meminfo
  // totals 1000 kB, loadavg gives load 0.50/0.25/1.00, and the empty mounts file means no disks
  // unless a test rewrites it.
  void SetUp() override {
    testing::useFixedZone();
    EXPECT_TRUE(base::mkdirAll(proc).ok());
    EXPECT_TRUE(
        base::writeFileWhole(proc + "/stat", "cpu 100 0 100 800 0 0 0 0\ncpu0 1 1 1 1\n").ok());
    EXPECT_TRUE(
        base::writeFileWhole(proc + "/meminfo",
                             "MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 50 kB\nCached: 100 kB\n"
                             "SReclaimable: 50 kB\n")
            .ok());
    EXPECT_TRUE(base::writeFileWhole(proc + "/loadavg", "0.50 0.25 1.00 1/100 123\n").ok());
    EXPECT_TRUE(base::writeFileWhole(proc + "/mounts", "").ok());
    EXPECT_TRUE(base::writeFileWhole(proc + "/filesystems",
                                     "nodev\tproc\n\text4\nnodev\tfuse\n\tsquashfs\n")
                    .ok());
    // Creates an empty api.log so the first reporter finds the file, while web.log stays absent.
    append(apiLog, "");
  }

  // Copies the shared config to apply the cap and the push switch, and rebuilds `stats` from the
  // copy, so records made through an earlier store pointer are not seen by a later reporter.
  std::shared_ptr<const config::Config> cfg() {
    config::AccessLog api{apiLog, "nginx", ""};
    config::AccessLog web{webLog, "nginx", ""};
    auto c = testing::makeConfig(dir.path(),
                                 {service("api", "api-server", {api}), service("db", "postgres"),
                                  service("web", "web-server", {web})});
    auto m = std::make_shared<config::Config>(*c);
    m->Report.MaxRecordsPerService = maxRecords;
    m->Report.PushHourly = push;
    stats = samples::NewStatsStore(m);
    return m;
  }

  // Every pushed message must come from the report source with the fixed title; only its markdown
  // is kept for the checks.
  std::shared_ptr<Reporter> make() {
    ReporterOptions o;
    o.clock = fake.clock();
    o.procRoot = proc;
    o.hostname = "host-1";
    o.statfs = statfs;
    o.statfsTimeout = statfsTimeout;
    auto c = cfg();
    return NewReporter(
        c, stats, sysBuf,
        [this](notifier::Message m) {
          EXPECT_EQ(m.source, notifier::Source::Report);
          EXPECT_EQ(m.title, "vesk 告警");
          pushed.push_back(m.markdown);
        },
        o);
  }

  // Tests rely on an absent report reading as an empty string.
  std::string report(const std::string& date, const std::string& name) {
    return readAll(dir.path() + "/reports/" + date + "/" + name);
  }
};

TEST_F(ReporterTest, StartedAt1020ReportsOnlyRequestsLoggedAfterStart) {
  append(apiLog, nginxLine("GET", "/before-first-start", 200));
  make();  // a previous run: the log's position is its end
  append(apiLog, nginxLine("GET", "/while-down", 200));
  fake.t = local(2024, 5, 6, 10, 20);
  auto r = make();
  logging::Capture logs;
  // The two samples in hour 10 have CPU 10 and 30, giving the average 20 and p95/max 30 checked
  // below; the 09:59 sample falls outside the hour.
  stats->Record("api-server", "", 10, 20, local(2024, 5, 6, 10, 30));
  stats->Record("api-server", "", 30, 40, local(2024, 5, 6, 10, 31));
  stats->Record("api-server", "", 99, 99, local(2024, 5, 6, 9, 59));  // other hour
  bool sent = false;
  // onWait runs at each wait with the clock's time; the lines are appended once, at the first wait
  // at or after 10:40.
  fake.onWait = [&](double t) {
    if (!sent && t >= local(2024, 5, 6, 10, 40)) {
      append(apiLog, nginxLine("GET", "/a", 200, "0.002") + nginxLine("GET", "/a", 200, "0.004") +
                         nginxLine("POST", "/b/123", 404, "0.010"));
      append(webLog, nginxLine("GET", "/w", 200));  // read from its start
      sent = true;
    }
    // Stopping only after 11:00:40 lets the loop pass the hour and write 10.md first.
    if (t >= local(2024, 5, 6, 11, 0, 40)) r->Stop();
  };
  r->Run();

  // Every wait the loop asks for lies between 1 and 30 seconds, however far off the hour is.
  for (double w : fake.waits) {
    EXPECT_GE(w, 1);
    EXPECT_LE(w, 30);
  }
  std::string path = dir.path() + "/reports/2024-05-06/10.md";
  std::string doc = readAll(path);
  EXPECT_EQ(doc.rfind("# 小时报告 2024-05-06 10:00 ~ 11:00\n\n主机: `host-1`", 0), 0u) << doc;
  // Three lines of 2, 4 and 10 ms: two 2xx and one 4xx give 1/3 = 33.33%, and the sorted durations
  // give p50 4.0 and p95/p99 10.0.
  EXPECT_NE(doc.find("- 总请求数: 3\n- 状态码: 2xx=2 / 4xx=1  错误率: 33.33%\n"
                     "- 延迟: p50 4.0ms / p95 10.0ms / p99 10.0ms\n"),
            std::string::npos)
      << doc;
  // GET /a: count 2, average (2+4)/2 = 3.00, p95 and max 4.00.
  EXPECT_NE(doc.find("| 1 | GET | `/a` | 2 | 3.00 | 4.00 | 4.00 |"), std::string::npos);
  // The numeric path segment in /b/123 is reported as :id.
  EXPECT_NE(doc.find("`/b/:id`"), std::string::npos);
  EXPECT_EQ(doc.find("while-down"), std::string::npos);
  EXPECT_NE(doc.find("- CPU: 平均 20.0% / p95 30.0% / 最大 30.0%\n"), std::string::npos);
  EXPECT_NE(
      doc.find("### web\n\n**资源消耗**\n\n_本小时无资源采样_\n\n**请求统计**\n\n- 总请求数: 1\n"),
      std::string::npos);
  EXPECT_NE(doc.find("### db\n\n**资源消耗**\n\n_本小时无资源采样_\n\n**请求统计**\n\n_(未配置 "
                     "access_logs)_\n"),
            std::string::npos);
  EXPECT_TRUE(logs.has("[I] hourly report generated: " + path));
  // Only 10.md is written; no report appears for hour 9 or hour 11.
  EXPECT_EQ(base::listDir(dir.path() + "/reports/2024-05-06")->size(), 1u);
  EXPECT_TRUE(pushed.empty());  // push_hourly is off
}

TEST_F(ReporterTest, WaitEndingHalfASecondBeforeTheHourReportsThatHourOnce) {
  // The first wait, capped at 30 s, ends half a second before 11:00; that wake must still produce
  // the hour-10 report.
  fake.t = local(2024, 5, 6, 10, 59, 29) + 0.5;
  push = true;
  auto r = make();
  fake.onWait = [&](double t) {
    if (fake.waits.size() == 1) append(apiLog, nginxLine("GET", "/late", 200));
    if (t >= local(2024, 5, 6, 11, 1)) r->Stop();
  };
  r->Run();
  ASSERT_GE(fake.waits.size(), 2u);
  EXPECT_EQ(fake.waits[0], 30);  // ends at 10:59:59.5
  EXPECT_EQ(fake.waits[1], 30);  // the next wait aims at 12:00
  std::string doc = report("2024-05-06", "10.md");
  EXPECT_NE(doc.find("- 总请求数: 1\n"), std::string::npos) << doc;
  // The generation time shows the wake time cut to whole seconds.
  EXPECT_NE(doc.find("生成时间: `2024-05-06T10:59:59`"), std::string::npos);
  EXPECT_EQ(pushed.size(), 1u);
  // The start-up hour 9 gets no report.
  EXPECT_EQ(report("2024-05-06", "09.md"), "");
}

TEST_F(ReporterTest, MidnightReportGoesIntoTheEndingDay) {
  fake.t = local(2024, 5, 6, 23, 59, 40);
  auto r = make();
  fake.onWait = [&](double t) {
    // Stopping just after midnight lets the 23:00 report be written.
    if (t >= local(2024, 5, 7, 0, 0, 10)) r->Stop();
  };
  r->Run();
  std::string doc = report("2024-05-06", "23.md");
  EXPECT_EQ(doc.rfind("# 小时报告 2024-05-06 23:00 ~ 00:00\n", 0), 0u) << doc;
  // The report goes into the day that is ending, and no directory is created for the new day.
  EXPECT_FALSE(base::pathExists(dir.path() + "/reports/2024-05-07"));
}

// On the night the clocks go back, 02:00 to 03:00 comes twice: once in summer
// time (UTC 00:00-01:00), then in winter time (UTC 01:00-02:00).
TEST_F(ReporterTest, RepeatedAutumnHourKeepsBothReports) {
  struct CentralEurope {
    CentralEurope() {
      ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
      ::tzset();
    }
    ~CentralEurope() { testing::useFixedZone(); }
  } zone;
  const std::time_t utcMidnight = 1729987200;  // 2024-10-27 00:00 UTC, 02:00 CEST
  // Starts at 02:30 summer time, halfway through the first 02:00 hour.
  fake.t = static_cast<double>(utcMidnight + 1800);
  auto r = make();
  bool second = false;
  fake.onWait = [&](double t) {
    // The line is appended during the second 02:00 hour (winter time), so only that hour counts
    // it.
    if (!second && t >= static_cast<double>(utcMidnight + 3600 + 60)) {
      append(apiLog, nginxLine("GET", "/second", 200));
      second = true;
    }
    if (t >= static_cast<double>(utcMidnight + 2 * 3600 + 10)) r->Stop();
  };
  r->Run();
  // The first hour ends at 02:00 winter time, hence the "02:00 ~ 02:00" heading; the second hour's
  // file name carries its +0100 offset.
  struct Case {
    const char *file, *heading, *seen;
  } cases[] = {
      {"02.md", "# 小时报告 2024-10-27 02:00 ~ 02:00\n", "本小时无新增日志记录"},
      {"02+0100.md", "# 小时报告 2024-10-27 02:00 ~ 03:00\n", "- 总请求数: 1\n"},
  };
  for (const auto& c : cases) {
    std::string doc = report("2024-10-27", c.file);
    EXPECT_EQ(doc.rfind(c.heading, 0), 0u) << c.file << doc;
    EXPECT_NE(doc.find(c.seen), std::string::npos) << c.file << doc;
  }
  // Reports on request name the repeated hour the same way.
  fake.t = static_cast<double>(utcMidnight + 3600 + 1800);
  // At UTC 01:30 (02:30 winter time) the previous hour is the summer 02:00 hour; at UTC 02:30 it
  // is the winter one.
  EXPECT_EQ(*r->GenerateNow(), dir.path() + "/reports/2024-10-27/02-manual.md");
  fake.t = static_cast<double>(utcMidnight + 2 * 3600 + 1800);
  EXPECT_EQ(*r->GenerateNow(), dir.path() + "/reports/2024-10-27/02+0100-manual.md");
  // Two hourly reports plus two manual ones.
  EXPECT_EQ(base::listDir(dir.path() + "/reports/2024-10-27")->size(), 4u);
}

TEST_F(ReporterTest, BacklogLargerThanOneReadIsDiscardedAtStart) {
  // Records the log's end, which is still empty, as the saved position.
  make();
  // 60 MiB gained while down (sparse), then one line.
  int fd = ::open(apiLog.c_str(), O_WRONLY);
  // Grows the log by 60 MiB of zeros without writing them.
  ASSERT_EQ(::ftruncate(fd, 60 << 20), 0);
  ::close(fd);
  // The leading newline ends the zero run, so /down starts its own line, which is skipped along
  // with the backlog.
  append(apiLog, "\n" + nginxLine("GET", "/down", 200));
  fake.t = local(2024, 5, 6, 10, 59);
  auto r = make();
  fake.onWait = [&](double t) {
    // Appended after start-up, at the first wait, so it is the one line that is read.
    if (fake.waits.size() == 1) append(apiLog, nginxLine("GET", "/fresh", 200));
    if (t >= local(2024, 5, 6, 11, 0, 30)) r->Stop();
  };
  r->Run();
  std::string doc = report("2024-05-06", "10.md");
  EXPECT_NE(doc.find("- 总请求数: 1\n"), std::string::npos) << doc;
  EXPECT_NE(doc.find("`/fresh`"), std::string::npos);
}

TEST_F(ReporterTest, RecordCapWarnsOncePerServicePerHour) {
  maxRecords = 100;
  fake.t = local(2024, 5, 6, 10, 10);
  auto r = make();
  logging::Capture logs;
  // 150 lines with durations i/1000 s, i.e. 0 to 149 ms, drained at once against a cap of 100.
  auto burst = [&] {
    std::string lines;
    for (int i = 0; i < 150; ++i) lines += nginxLine("GET", "/n", 200, std::to_string(i / 1000.0));
    append(apiLog, lines);
    r->drainLogs();
  };
  const std::string warning = "[W] service api log records exceed cap 100, dropping oldest";
  burst();
  EXPECT_EQ(count(readAll(r->GenerateNow().value()), "- 总请求数: 100\n"), 1u);
  // The newest 100 (50..149 ms) are kept: p50 is 100 ms.
  EXPECT_NE(readAll(r->GenerateNow().value()).find("p50 100.0ms"), std::string::npos);
  burst();
  auto lines = logs.lines();
  // A second burst in the same hour adds no second warning.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 1);
  fake.t = local(2024, 5, 6, 11, 0);
  // Writing the 11:00 report starts a new hour, so the third burst warns again.
  r->generateReport(local(2024, 5, 6, 11, 0));
  burst();
  lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), 2);
}

TEST_F(ReporterTest, GenerateNowLabelsThePreviousHourAndKeepsTheRecords) {
  push = true;
  fake.t = local(2024, 5, 6, 10, 30);
  auto r = make();
  // CPU 7 falls in hour 9, the hour the manual report covers; the 10:15 sample belongs to the
  // current hour and is left out.
  stats->Record("api-server", "", 7, 8, local(2024, 5, 6, 9, 15));
  stats->Record("api-server", "", 50, 50, local(2024, 5, 6, 10, 15));
  sysBuf->Append(local(2024, 5, 6, 9, 15), 33, 44);
  append(apiLog, nginxLine("GET", "/now", 200));
  auto path = r->GenerateNow();
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(path.value(), dir.path() + "/reports/2024-05-06/09-manual.md");
  std::string doc = readAll(path.value());
  EXPECT_EQ(doc.rfind("# 小时报告 2024-05-06 09:00 ~ 10:00\n", 0), 0u) << doc;
  // The service line has a p95 and the system line has none; one system sample of 33 gives both
  // its average and its maximum.
  EXPECT_NE(doc.find("- CPU: 平均 7.0% / p95 7.0% / 最大 7.0%\n"), std::string::npos);
  EXPECT_NE(doc.find("- CPU: 平均 33.0% / 最大 33.0%\n"), std::string::npos);
  EXPECT_NE(doc.find("- 系统采样次数: 1\n"), std::string::npos);
  EXPECT_NE(doc.find("- 总请求数: 1\n"), std::string::npos);

  append(apiLog, nginxLine("GET", "/now", 200));
  // A second manual report in the same hour replaces the file, and the log lines read for manual
  // reports stay counted.
  EXPECT_EQ(r->GenerateNow().value(), path.value());  // replaced
  EXPECT_NE(readAll(path.value()).find("- 总请求数: 2\n"), std::string::npos);
  // Manual reports are never pushed, even with push_hourly on.
  EXPECT_TRUE(pushed.empty());

  fake.t = local(2024, 5, 6, 11, 0);
  // The hourly report still counts both lines read earlier for the manual reports.
  r->generateReport(local(2024, 5, 6, 11, 0));
  EXPECT_NE(report("2024-05-06", "10.md").find("- 总请求数: 2\n"), std::string::npos);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].rfind("## 小时报告 05-06 10:00 ~ 11:00\n- 主机: `host-1`\n", 0), 0u);
  EXPECT_NE(pushed[0].find("  - api: 2 req, p95 10ms, err 0.0%\n  - web: 0 req"), std::string::npos)
      << pushed[0];
  // db has no access logs and is left out of the push summary.
  EXPECT_EQ(pushed[0].find("db"), std::string::npos);
  EXPECT_TRUE(pushed[0].ends_with("- 完整报告: `" + dir.path() + "/reports/2024-05-06/10.md`"));
}

// A named pipe planted at one access-log path used to hold the drain (and the
// reporter's lock with it) until something wrote to the pipe.
TEST_F(ReporterTest, APipeAtAnAccessLogPathHoldsNeitherReportsNorOtherLogs) {
  // A FIFO at web.log, with no writer, makes a blocking read of that path wait forever.
  ASSERT_EQ(::mkfifo(webLog.c_str(), 0666), 0);
  fake.t = local(2024, 5, 6, 10, 30);
  auto r = make();
  append(apiLog, nginxLine("GET", "/still-counted", 200));
  // Runs on another thread so that a report stuck on the pipe fails the test instead of hanging
  // it.
  auto done = std::async(std::launch::async, [&] { return r->GenerateNow(); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the report on request waited on the pipe";
    // Opening a non-blocking writer releases a reader blocked on the FIFO, so done.get() can
    // return.
    int fd = ::open(webLog.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  }
  auto path = done.get();
  ASSERT_TRUE(path.ok()) << path.error();
  std::string doc = readAll(path.value());
  EXPECT_NE(doc.find("`/still-counted`"), std::string::npos) << doc;
  // The web section is still written even though its log is a pipe.
  EXPECT_NE(doc.find("### web\n"), std::string::npos);
}

TEST_F(ReporterTest, UnwritableReportIsLoggedAndNotPushed) {
  push = true;
  fake.t = local(2024, 5, 6, 11, 0);
  auto r = make();
  logging::Capture logs;
  // A regular file where the day directory belongs makes both the hourly and the manual write
  // fail.
  EXPECT_TRUE(
      base::writeFileWhole(dir.path() + "/reports/2024-05-06", "a file where the day should be")
          .ok());
  append(apiLog, nginxLine("GET", "/x", 200));
  r->drainLogs();
  r->generateReport(local(2024, 5, 6, 11, 0));
  bool warned = false;
  for (const auto& l : logs.lines())
    warned = warned || l.rfind("[W] write report failed: ", 0) == 0;
  EXPECT_TRUE(warned);
  // A report that failed to write is not pushed.
  EXPECT_TRUE(pushed.empty());
  auto now = r->GenerateNow();
  EXPECT_FALSE(now.ok());
  // The manual report's error names the path it tried to write.
  EXPECT_NE(now.error().find("2024-05-06/10-manual.md"), std::string::npos) << now.error();
}

TEST_F(ReporterTest, CleanupRemovesOldDateDirectoriesOnly) {
  fake.t = local(2024, 5, 6, 11, 0);
  auto r = make();
  std::string out = dir.path() + "/reports";
  double day = 86400;
  struct Entry {
    std::string name;
    bool isDir;
    double age;
    bool kept;
  } entries[] = {
      {"2024-04-05", true, 31 * day, false}, {"2024-04-07", true, 29 * day, true},
      {"notes.md", false, 90 * day, true},   {".state", true, 90 * day, true},
      {".hidden", true, 90 * day, true},
  };
  for (const auto& e : entries) {
    std::string p = out + "/" + e.name;
    if (e.isDir) {
      EXPECT_TRUE(base::mkdirAll(p).ok());
      EXPECT_TRUE(base::writeFileWhole(p + "/10.md", "x").ok());
    } else {
      EXPECT_TRUE(base::writeFileWhole(p, "x").ok());
    }
    // Set after writing the inner file, because that write would otherwise refresh the directory's
    // mtime.
    setMtime(p, fake.t - e.age);
  }
  r->cleanupOldReports();
  for (const auto& e : entries) EXPECT_EQ(base::pathExists(out + "/" + e.name), e.kept) << e.name;
}

TEST_F(ReporterTest, SystemOverviewFromSamplesOrMomentaryReadings) {
  EXPECT_TRUE(base::mkdirAll(dir.file("mnt/a b")).ok());
  // \040 is the octal escape /proc/mounts uses for a space, so the mount must come back as "mnt/a
  // b".
  EXPECT_TRUE(base::writeFileWhole(proc + "/mounts", "/dev/sda1 " + dir.file("mnt/a\\040b") +
                                                         " ext4 rw 0 0\n"
                                                         "proc /proc proc rw 0 0\n"
                                                         "none " +
                                                         dir.path() +
                                                         " ext4 rw 0 0\n"
                                                         // FUSE, an unlisted type, an image
                                                         "sshfs#me@h: " +
                                                         dir.path() +
                                                         " fuse.sshfs rw 0 0\n"
                                                         "/dev/zz0 " +
                                                         dir.path() +
                                                         " zzfs rw 0 0\n"
                                                         "/dev/loop0 " +
                                                         dir.path() +
                                                         " squashfs ro 0 0\n"
                                                         "/dev/sdz9 " +
                                                         dir.file("absent") + " ext4 rw 0 0\n")
                  .ok());
  auto r = make();
  // Sample fields are time, CPU, memory; range [10, 12) takes the first two, so CPU average (1 +
  // 2.005)/2 = 1.5025 is rounded to 1.5, while the maximum 2.005 stays unrounded.
  samples::Samples samples = std::vector<samples::Sample>{{10, 1, 2}, {11, 2.005, 3}, {12, 50, 50}};
  SystemOverview ov = r->BuildSystemOverview(samples, 10, 12);
  EXPECT_EQ(ov.CPUAvg, 1.5);  // round2(1.5025)
  EXPECT_EQ(ov.CPUMax, 2.005);
  EXPECT_EQ(ov.MemAvg, 2.5);
  EXPECT_EQ(ov.MemMax, 3);
  EXPECT_EQ(ov.SampleCount, 2);
  EXPECT_EQ(ov.Load1, 0.5);
  EXPECT_EQ(ov.Load15, 1);
  // Of the seven mount lines, only the escaped-space mount is expected in the overview.
  ASSERT_EQ(ov.Disks.size(), 1u);
  EXPECT_EQ(ov.Disks[0].Mount, dir.file("mnt/a b"));
  struct statvfs st {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &st), 0);
  // The tolerance 0.051 allows for FreeGB rounded to one decimal.
  EXPECT_NEAR(ov.Disks[0].FreeGB, st.f_bavail * double(st.f_frsize) / (1 << 30), 0.051);
  EXPECT_GT(ov.Disks[0].Percent, 0);
  EXPECT_LT(ov.Disks[0].Percent, 100);

  // No samples in range: CPU since the previous reading (50 of 200 ticks busy
  // plus iowait that is not), memory (1000-200-50-100-50)/1000.
  EXPECT_TRUE(base::writeFileWhole(proc + "/stat", "cpu 150 0 150 850 50 0 0 0\n").ok());
  // Against the cpu line written in SetUp: user +50, system +50, idle +50, iowait +50, so 100 of
  // 200 ticks are busy, giving 50%.
  ov = r->BuildSystemOverview(samples, 100, 200);
  EXPECT_EQ(ov.CPUAvg, 50);
  EXPECT_EQ(ov.CPUMax, 50);
  EXPECT_EQ(ov.MemAvg, 60);
  EXPECT_EQ(ov.MemMax, 60);
  EXPECT_EQ(ov.SampleCount, 0);

  ::unlink((proc + "/stat").c_str());
  ::unlink((proc + "/loadavg").c_str());
  // With stat and loadavg gone and no samples, CPU and load read as zero rather than failing.
  ov = r->BuildSystemOverview(std::nullopt, 0, 1);
  EXPECT_EQ(ov.CPUAvg, 0);
  EXPECT_EQ(ov.Load5, 0);
}

// A statfs that never returns (a hung network mount) costs the overview one
// time-out once; later overviews leave the mount out without a new call until the
// call returns.
TEST_F(ReporterTest, HungMountIsLeftOutOfTheOverview) {
  EXPECT_TRUE(base::writeFileWhole(proc + "/mounts",
                                   "/dev/sda1 /ok ext4 rw 0 0\n/dev/sdb1 /hung ext4 rw 0 0\n"
                                   "/dev/sdc1 /after ext4 rw 0 0\n")
                  .ok());
  // Holds every statfs call on /hung until the test opens the gate, and counts those calls.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int hungCalls = 0;
  };
  auto gate = std::make_shared<Gate>();
  statfs = [gate](const std::string& m) -> std::optional<procfs::FsStats> {
    if (m == "/hung") {
      std::unique_lock lock(gate->mu);
      ++gate->hungCalls;
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return procfs::FsStats{4096, 1000, 500, 400, 10, 5};
  };
  // A short time-out keeps the test fast; the warning text below includes it.
  statfsTimeout = std::chrono::milliseconds(100);
  logging::Capture log;
  auto r = make();
  auto mounts = [&] {
    std::string out;
    for (const auto& d : r->BuildSystemOverview(std::nullopt, 0, 1).Disks) out += d.Mount + " ";
    return out;
  };
  // The first overview waits the 100 ms for /hung, then leaves it out and keeps the other mounts
  // in order.
  EXPECT_EQ(mounts(), "/ok /after ");
  EXPECT_TRUE(
      log.has("[W] statfs /hung has not returned after 100 ms; mount left out until it does"));
  // The second overview leaves /hung out without calling statfs again, as the count of 1 below
  // shows.
  EXPECT_EQ(mounts(), "/ok /after ");
  {
    std::lock_guard lock(gate->mu);
    EXPECT_EQ(gate->hungCalls, 1);
    gate->open = true;
  }
  gate->cv.notify_all();
  std::string back;
  // Polls for up to 200 × 10 ms = 2 s until the released call is seen and /hung is listed again.
  for (int i = 0; i < 200 && back != "/ok /hung /after "; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    back = mounts();
  }
  EXPECT_EQ(back, "/ok /hung /after ");
}

TEST(SystemReadings, RealDisks) {
  procfs::StatfsProber prober;
  // On any host, each real disk's use lies between 0 and 100%.
  for (const auto& d : readDiskUsages("/proc", prober)) {
    EXPECT_GE(d.Percent, 0);
    EXPECT_LE(d.Percent, 100);
  }
}

}  // namespace
}  // namespace vesk::reporter
