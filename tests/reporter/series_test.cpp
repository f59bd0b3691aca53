/*
 * Tests SeriesWriter, which on each flush writes one CSV row per source (the system, then each
 * service with samples) for the interval just ended. Rows go to <dir>/<date>.csv, where the date
 * is the flush time's day, and the header is written once per file. The tests also cover a
 * once-a-day cleanup of old dated files, the Run loop, and field sanitizing. Service and host
 * names with commas show that the commas become underscores in the rows.
 */
#include "reporter/series.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "fixtures.h"
#include "logging/capture.h"
#include "support/temp_dir.h"

namespace vesk::reporter {
namespace {

using testing::FakeClock;
using testing::local;
using testing::service;
using vesk::testing::readAll;
using vesk::testing::TempDir;

struct SeriesTest : ::testing::Test {
  TempDir dir;
  FakeClock fake;
  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<samples::StatsStore> stats;
  std::shared_ptr<samples::SysBuffer> sysBuf = samples::NewSysBuffer();
  std::string out = dir.path() + "/series";

  void SetUp() override {
    testing::useFixedZone();
    cfg = testing::makeConfig(dir.path(), {service("api", "api-server"), service("db,x", "pg"),
                                           service("idle", "nothing")});
    stats = samples::NewStatsStore(cfg);
  }
  // The default host "host,1" comes out as host_1 in the rows.
  std::shared_ptr<SeriesWriter> make(const std::string& host = "host,1") {
    SeriesOptions o;
    o.clock = fake.clock();
    o.hostname = host;
    return NewSeriesWriter(cfg, stats, sysBuf, o);
  }
  std::string day(const std::string& date) { return readAll(out + "/" + date + ".csv"); }
};

TEST_F(SeriesTest, OneRowGroupPerFlushWithHeaderOncePerDay) {
  auto w = make();
  double t0 = local(2024, 5, 6, 10, 0);
  // 60 one-second steps: system CPU alternates 10/11 (average 10.50, max 11.00), api gets two
  // records a second (120 rows' worth, CPU average 2, max 3) and pg one record a second.
  for (int s = 0; s < 60; ++s) {
    sysBuf->Append(t0 - 60 + s, 10 + s % 2, 50);
    stats->Record("api-server", "", 1, 2, t0 - 60 + s);
    stats->Record("api-server", "", 3, 4, t0 - 60 + s + 0.5);  // a second process
    stats->Record("pg", "", 5, 6, t0 - 60 + s);
  }
  stats->Record("pg", "", 99, 99, t0);  // TS == to: the next interval
  // The row time is the flush time cut to whole seconds: t0 + 0.7 gives 1714960800.
  w->flush(t0 + 0.7);
  w->flush(t0 + 60.2);  // nothing but the pg sample at t0
  std::string want = std::string(kSeriesHeader) + "\n" +
                     "1714960800,2024-05-06 10:00:00,host_1,__system__,10.50,11.00,50.00,50.00,60\n"
                     "1714960800,2024-05-06 10:00:00,host_1,api,2.00,3.00,3.00,4.00,120\n"
                     "1714960800,2024-05-06 10:00:00,host_1,db_x,5.00,5.00,6.00,6.00,60\n"
                     "1714960860,2024-05-06 10:01:00,host_1,db_x,99.00,99.00,99.00,99.00,1\n";
  EXPECT_EQ(day("2024-05-06"), want);
}

TEST_F(SeriesTest, NoSamplesTouchesNothing) {
  auto w = make();
  w->flush(local(2024, 5, 6, 10, 0));
  EXPECT_FALSE(base::pathExists(out));
}

TEST_F(SeriesTest, IntervalStraddlingMidnightGoesToTheNewDay) {
  auto w = make("plain");
  double midnight = local(2024, 5, 7, 0, 0);
  sysBuf->Append(midnight - 30, 1, 1);
  // The interval before midnight holds no samples, so nothing is written.
  w->flush(midnight - 60);  // the previous day's file gets nothing
  // The sample from 23:59:30 lands in the new day's file, because the file is chosen by the flush
  // time.
  w->flush(midnight + 5);
  EXPECT_EQ(day("2024-05-06"), "");
  EXPECT_EQ(day("2024-05-07"),
            std::string(kSeriesHeader) + "\n" +
                "1715011205,2024-05-07 00:00:05,plain,__system__,1.00,1.00,1.00,1.00,1\n");
}

TEST_F(SeriesTest, CleanupOncePerDayKeepsOtherFiles) {
  auto w = make();
  double now = local(2024, 5, 6, 0, 1);
  // A directory with a .csv name is not removed.
  EXPECT_TRUE(base::mkdirAll(out + "/old.csv").ok());  // a directory, kept
  for (const char* name : {"2024-03-01.csv", "notes.txt", "2024-05-05.csv"})
    EXPECT_TRUE(base::writeFileWhole(out + "/" + name, "x").ok());
  auto age = [&](const std::string& name, double days) {
    timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(now - days * 86400);
    ts[0].tv_nsec = ts[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, (out + "/" + name).c_str(), ts, 0);
  };
  for (const char* name : {"old.csv", "2024-03-01.csv", "notes.txt"}) age(name, 60);
  age("2024-05-05.csv", 1);
  // Only the old dated .csv goes; notes.txt stays despite its age, and the day-old file stays too.
  w->maybeCleanup(now);
  EXPECT_FALSE(base::pathExists(out + "/2024-03-01.csv"));
  EXPECT_TRUE(base::pathExists(out + "/2024-05-05.csv"));
  EXPECT_TRUE(base::pathExists(out + "/notes.txt"));
  EXPECT_TRUE(base::isDir(out + "/old.csv"));
  // Later the same day: no second pass.
  EXPECT_TRUE(base::writeFileWhole(out + "/2024-03-02.csv", "x").ok());
  age("2024-03-02.csv", 60);
  w->maybeCleanup(now + 3600);
  EXPECT_TRUE(base::pathExists(out + "/2024-03-02.csv"));
  // A day later the cleanup runs again and removes the file added since the first pass.
  w->maybeCleanup(now + 86400);
  EXPECT_FALSE(base::pathExists(out + "/2024-03-02.csv"));
}

TEST_F(SeriesTest, RunTicksEachIntervalAndLogsFailures) {
  auto w = make();
  // Start a quarter second past the minute; each wait is a full 60 s and rows carry whole-second
  // times.
  fake.t = local(2024, 5, 6, 10, 0) + 0.25;
  logging::Capture logs;
  int ticks = 0;
  fake.onWait = [&](double t) {
    // Puts a sample one second before each wake so every flush has a row to write.
    sysBuf->Append(t - 1, 1, 1);
    ++ticks;
    if (ticks == 3) w->Stop();
  };
  w->Run();
  EXPECT_TRUE(logs.has("[I] series writer started, interval=60s dir=" + out));
  EXPECT_EQ(fake.waits, (std::vector<double>{60, 60, 60}));
  std::string text = day("2024-05-06");
  EXPECT_NE(text.find("1714960860,2024-05-06 10:01:00,host_1,__system__"), std::string::npos);
  EXPECT_NE(text.find("1714960920,2024-05-06 10:02:00,host_1,__system__"), std::string::npos);

  // An output path that cannot be a directory: the warning, and the loop goes on.
  auto bad = std::make_shared<config::Config>(*cfg);
  EXPECT_TRUE(base::writeFileWhole(dir.file("file"), "").ok());
  // The parent is a regular file, so creating the series directory fails; flush logs a warning
  // instead of throwing.
  bad->Series.OutputDir = dir.file("file") + "/series";
  SeriesOptions o;
  o.clock = fake.clock();
  auto w2 = NewSeriesWriter(bad, stats, sysBuf, o);
  sysBuf->Append(fake.t - 1, 1, 1);
  w2->flush(fake.t);
  bool warned = false;
  for (const auto& l : logs.lines())
    warned = warned || l.rfind("[W] series mkdir failed: ", 0) == 0;
  EXPECT_TRUE(warned);
}

// Commas become underscores, and CR and LF become spaces.
TEST(SanitizeField, CommasAndLineBreaks) { EXPECT_EQ(sanitizeField("a,b\nc\rd"), "a_b c d"); }

}  // namespace
}  // namespace vesk::reporter
