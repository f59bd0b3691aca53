// The collector and the engine are written by one task and read by web handlers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "config/config.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "proc_root.h"

namespace vesk::metrics {
namespace {

TEST(MetricsConcurrency, ReadersSeeCompleteSnapshotsAndAlertsWhileCollecting) {
  testing::ProcRoot root;
  root.load("t0");
  root.fs->set("/", procfs::FsStats{4096, 1000, 990, 5, 100, 1});  // full: disk_free and inode_free
  Collector col(8, root.options());
  config::Config cfg;
  config::ApplyDefaults(cfg);
  cfg.Metrics.Alert.Debounce = 1;
  cfg.Metrics.Alert.CooldownSec = 0;
  Engine eng(cfg.Metrics.Alert);

  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  auto reader = [&] {
    while (!done) {
      if (SnapshotPtr s = col.Latest()) {
        std::string j = ToJSON(*s);
        EXPECT_EQ(j.back(), '}');
      }
      auto h = col.History();
      EXPECT_LE(h.size(), 8u);
      std::string hj = ToJSON(h);
      for (const auto& a : eng.ActiveAlerts()) EXPECT_TRUE(a.Active);
      std::string aj = ToJSON(eng.ActiveAlerts());
      ++reads;
    }
  };
  std::thread r1(reader), r2(reader);
  for (int i = 0; i < 40; ++i) {
    root.advance(1);
    SnapshotPtr s = col.Collect();
    auto fired = eng.Evaluate(*s, SystemClock::now());
    // Load 5.31 on 2 cores, and the full root file system: they fire at every
    // evaluation with cooldown 0.
    EXPECT_EQ(fired.size(), 3u);
  }
  while (reads < 10) std::this_thread::yield();
  done = true;
  r1.join();
  r2.join();
  EXPECT_EQ(col.History().size(), 8u);
  EXPECT_EQ(eng.ActiveAlerts().size(), 3u);
}

}  // namespace
}  // namespace vesk::metrics
