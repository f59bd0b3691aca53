// Several threads on the shared stores and the reporter at once (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/fs.h"
#include "fixtures.h"
#include "reporter/reporter.h"
#include "support/temp_dir.h"

namespace vesk::reporter {
namespace {

using vesk::testing::TempDir;

// One writer feeds 20000 samples into both stores while two readers copy, summarise and range over
// them; under TSan any unsynchronised access is reported.
TEST(Concurrency, StoresHandOutConsistentCopies) {
  auto cfg = testing::makeConfig("/tmp/unused", {testing::service("api", "api-server")});
  auto stats = samples::NewStatsStore(cfg);
  auto sys = samples::NewSysBuffer();
  constexpr int kSamples = 20000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kSamples; ++i) {
      stats->Record("api-server", "", i, i, i);
      sys->Append(i, i, i);
    }
    done = true;
  });
  auto reader = [&] {
    while (!done) {
      auto recent = stats->RecentSeries(900)["api"];
      if (recent) {
        // A copy in time order, never torn.
        for (size_t i = 1; i < recent->size(); ++i) ASSERT_LT((*recent)[i - 1].TS, (*recent)[i].TS);
      }
      auto sum = stats->Summarize(0, kSamples);
      // The per-service store never holds more than its cap.
      ASSERT_LE(sum["api"].Count, int64_t(samples::StatsStore::kMaxPerService));
      auto snap = sys->Snapshot();
      if (snap) {
        ASSERT_LE(snap->size(), samples::SysBuffer::kMax);
      }
      sys->Range(100, 200);
      sys->Recent(900);
    }
  };
  std::thread r1(reader), r2(reader);
  writer.join();
  r1.join();
  r2.join();
  // 20000 samples at least fill the cap, so the final count equals it.
  EXPECT_EQ(stats->Summarize(0, kSamples)["api"].Count,
            int64_t(samples::StatsStore::kMaxPerService));
  // The newest system sample is the writer's last, TS 19999.
  EXPECT_EQ(sys->Recent(1)->front().TS, kSamples - 1);
}

// Two threads ask for manual reports while the loop runs and another thread appends to the log;
// every call must succeed.
TEST(Concurrency, ManualReportsWhileTheLoopDrains) {
  TempDir dir;
  std::string log = dir.file("api.log");
  EXPECT_TRUE(vesk::base::writeFileWhole(log, "").ok());
  config::AccessLog al{log, "nginx", ""};
  auto cfg = testing::makeConfig(dir.path(), {testing::service("api", "api-server", {al})});
  auto stats = samples::NewStatsStore(cfg);
  auto sys = samples::NewSysBuffer();
  std::atomic<int> pushes{0};
  auto reporter = NewReporter(cfg, stats, sys, [&](notifier::Message) { ++pushes; });
  reporter->Start();
  reporter->Start();  // a second start does nothing
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    for (int i = 0; i < 200 && !stop; ++i) {
      FILE* f = std::fopen(log.c_str(), "ab");
      std::string l = testing::nginxLine("GET", "/x", 200);
      std::fwrite(l.data(), 1, l.size(), f);
      std::fclose(f);
      stats->Record("api-server", "", 1, 1, i);
    }
  });
  std::vector<std::string> paths[2];
  std::thread a([&] {
    for (int i = 0; i < 20; ++i) paths[0].push_back(reporter->GenerateNow().value());
  });
  std::thread b([&] {
    for (int i = 0; i < 20; ++i) paths[1].push_back(reporter->GenerateNow().value());
  });
  a.join();
  b.join();
  stop = true;
  appender.join();
  reporter->Stop();
  reporter->Stop();
  reporter.reset();  // joins the loop
  ASSERT_FALSE(paths[0].empty());
  // All calls fall in the same hour, so all of them name the same file.
  EXPECT_EQ(paths[0].front(), paths[1].back());
  std::string dayDir = paths[0].front().substr(0, paths[0].front().rfind('/'));
  auto names = vesk::base::listDir(dayDir);
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 1u);  // no temporary file left behind
}

}  // namespace
}  // namespace vesk::reporter
