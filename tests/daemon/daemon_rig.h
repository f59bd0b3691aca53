#pragma once

// A Daemon over a scripted machine, with both clocks in the test's hands.

#include <stdlib.h>
#include <time.h>

#include <memory>

#include "config/config.h"
#include "daemon/daemon.h"
#include "support/fake_source.h"
#include "support/temp_dir.h"

namespace vesk::daemon {

// 2024-03-15 14:22:33 in the zone CST-8 used by these tests.
constexpr double kMarch15At142233 = 1710483753;

struct DaemonRig {
  testing::TempDir tmp;
  config::Config cfg;
  std::shared_ptr<testing::FakeMachine> m = std::make_shared<testing::FakeMachine>();
  double wall = kMarch15At142233;
  double mono = 1000;
  // Added to mono on every sample, as if each tick took this long.
  double tickCost = 0;
  std::unique_ptr<Daemon> d;

  DaemonRig() {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    auto parsed = config::Parse("");
    cfg = parsed ? parsed.value() : config::Config{};
    config::ApplyDefaults(cfg);
    cfg.Paths.LogDir = tmp.path() + "/log";
    // Thresholds have no defaults (0 fires on every tick); tests lower the ones they use.
    cfg.Thresholds = {{101, 101}, {101, 101}};
  }

  void build(Pipeline p = {}, SysHook sys = nullptr, ProcHook proc = nullptr) {
    Options o;
    o.clock.wall = [this] { return wall; };
    o.clock.mono = [this] { return mono; };
    sampler::Settings s{cfg.Sampling.IntervalSec,          cfg.Sampling.WindowSec,
                        cfg.Thresholds.System.CPUPercent,  cfg.Thresholds.System.MemPercent,
                        cfg.Thresholds.Process.CPUPercent, cfg.Thresholds.Process.MemPercent};
    o.sampler =
        std::make_unique<sampler::Sampler>(s, std::make_unique<testing::FakeSource>(m), [this] {
          mono += tickCost;
          return wall;
        });
    d = std::make_unique<Daemon>(cfg, std::move(sys), std::move(proc), std::move(p), std::move(o));
  }

  // Moves both clocks.
  void advance(double sec) {
    wall += sec;
    mono += sec;
  }
};

}  // namespace vesk::daemon
