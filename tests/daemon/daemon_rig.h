#pragma once

// A Daemon over a scripted machine, with both clocks in the test's hands.

#include <stdlib.h>
#include <time.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "daemon/daemon.h"
#include "support/fake_source.h"
#include "support/temp_dir.h"

namespace vesk::daemon {

// Incident steps as the test sets them: an unset collect returns the record as it
// came, the other unset steps do nothing.
struct FakeSteps : IncidentSteps {
  std::function<model::IncidentMeta(const model::TriggerEvent&, const std::string&,
                                    model::IncidentMeta)>
      collect;
  std::function<void(const model::TriggerEvent&, const std::string&, const model::IncidentMeta&)>
      alert;
  std::function<void(const std::string&)> push;
  std::function<std::vector<std::string>(const std::string&, int64_t)> cleanupIncidents;
  std::function<int64_t(const std::string&, int64_t)> cleanupCentral;

  model::IncidentMeta Collect(const model::TriggerEvent& ev, const std::string& dir,
                              model::IncidentMeta meta) override {
    return collect ? collect(ev, dir, std::move(meta)) : meta;
  }
  void Alert(const model::TriggerEvent& ev, const std::string& dir,
             const model::IncidentMeta& meta) override {
    if (alert) alert(ev, dir, meta);
  }
  void Push(const std::string& dir) override {
    if (push) push(dir);
  }
  std::vector<std::string> CleanupIncidents(const std::string& dir, int64_t days) override {
    return cleanupIncidents ? cleanupIncidents(dir, days) : std::vector<std::string>{};
  }
  int64_t CleanupCentral(const std::string& root, int64_t days) override {
    return cleanupCentral ? cleanupCentral(root, days) : 0;
  }
};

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
  FakeSteps steps;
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

  // real: steps to run instead of the fake ones (the rig keeps the fakes unused).
  void build(FakeSteps s = {}, sampler::Hooks hooks = {}, IncidentSteps* real = nullptr) {
    steps = std::move(s);
    base::Clock clock;
    clock.wall = [this] { return wall; };
    clock.mono = [this] { return mono; };
    sampler::Settings set{cfg.Sampling.IntervalSec,          cfg.Sampling.WindowSec,
                          cfg.Thresholds.System.CPUPercent,  cfg.Thresholds.System.MemPercent,
                          cfg.Thresholds.Process.CPUPercent, cfg.Thresholds.Process.MemPercent};
    auto smp = std::make_unique<sampler::Sampler>(set, std::make_unique<testing::FakeSource>(m),
                                                  std::move(hooks), nullptr, [this] {
                                                    mono += tickCost;
                                                    return wall;
                                                  });
    d.reset();
    d = std::make_unique<Daemon>(cfg, std::move(smp), real ? *real : steps, clock);
  }

  // Moves both clocks.
  void advance(double sec) {
    wall += sec;
    mono += sec;
  }
};

}  // namespace vesk::daemon
