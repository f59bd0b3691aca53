/*
 * Checks Engine, built from the defaulted metrics alert config. detect turns one snapshot into
 * breaches in a fixed rule order and keeps no state. Evaluate adds state across calls: a rule
 * fires only after a number of consecutive breaching evaluations, fires again only after the
 * cooldown, and returns only the alerts fired by that call. ActiveAlerts lists everything still
 * breaching, with its value, severity and message refreshed at each evaluation. A warming snapshot
 * turns off the rate-based rules and clears their state, while the level rules go on.
 */
#include "metrics/engine.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/config.h"

namespace vesk::metrics {
namespace {

// The thresholds in these tests are the ones ApplyDefaults sets, for example a CPU idle minimum of
// 20, a load of 1.2 per core and a handle usage maximum of 85.
config::MetricsAlert defaults() {
  config::Config c;
  config::ApplyDefaults(c);
  return c.Metrics.Alert;
}

// A quiet, non-warming snapshot that breaches nothing under the defaults.
Snapshot quiet() {
  Snapshot s;
  s.CPU.Idle = 80;
  s.CPU.Used = 20;
  s.Cores = {{"cpu0", 30, 0}, {"cpu1", 40, 1}};
  s.Load.NumCPU = 2;
  s.Load.Load1 = 1;
  s.Mem.TotalBytes = 1000;
  s.Mem.AvailablePct = 50;
  s.Swap.TotalBytes = 1000;
  s.Swap.UsedPct = 10;
  s.Disks = {{"/", "ext4", 100, 50, 50, 50, 50, 100, 50, 50}};
  s.DiskIO = {{"sda", 1, 1, 1, 1, 5, 10}};
  s.FD.Max = 1000;
  s.FD.UsagePct = 10;
  return s;
}

// Builds a time this many seconds after 1700000000 through a double duration, so fractions such as
// 0.7 s are kept.
SystemClock::time_point at(double sec) {
  return SystemClock::time_point(std::chrono::duration_cast<SystemClock::duration>(
      std::chrono::duration<double>(1700000000.0 + sec)));
}

// Joins the keys with a trailing space so that lists compare as one string.
std::string keysOf(const std::vector<Breach>& bs) {
  std::string out;
  for (const auto& b : bs) out += b.key + " ";
  return out;
}
std::string keysOf(const std::vector<Alert>& as) {
  std::string out;
  for (const auto& a : as) out += a.Key + " ";
  return out;
}

// Each case changes one field of the quiet snapshot and expects exactly one breach with every
// field matching. The load threshold is 2 cores × 1.2 = 2.4, and OOM is the only rule here with
// minCount 1.
TEST(Engine, EveryRuleWithItsKeySeverityMessageValueAndThreshold) {
  Engine e(defaults());
  EXPECT_EQ(keysOf(e.detect(quiet())), "");

  struct Case {
    std::function<void(Snapshot&)> change;
    Breach want;
  } cases[] = {
      {[](Snapshot& s) { s.OOM.KillDelta = 2; },
       {"oom", "oom_kill", "critical", "检测到 OOM Killer 事件，本周期新增 2 次", 2, 0, 1}},
      {[](Snapshot& s) { s.CPU.Idle = 12.34, s.CPU.Used = 87.66; },
       {"cpu_idle", "cpu_idle", "warning", "CPU idle 12.3% 低于 20%（整体使用率 87.7%）", 12.34, 20,
        0}},
      {[](Snapshot& s) { s.CPU.Iowait = 30.05; },
       {"cpu_iowait", "cpu_iowait", "warning", "CPU iowait 30.1% 高于 30%", 30.05, 30, 0}},
      {[](Snapshot& s) { s.Cores[1].Used = 95; },
       {"core_busy:cpu1", "core_busy", "warning", "单核 cpu1 使用率 95.0% >= 95%", 95, 95, 0}},
      {[](Snapshot& s) { s.Swap.SiPerSec = 1.25, s.Swap.SoPerSec = 0.5; },
       {"swap_sio", "swap_sio", "warning", "Swap 换入/换出持续发生 si=1.2 so=0.5 页/秒", 1.25, 0,
        0}},
      {[](Snapshot& s) { s.DiskIO[0].AwaitMs = 150; },
       {"disk_await:sda", "disk_await", "critical", "磁盘 sda await 150.0ms > 100ms", 150, 100, 0}},
      {[](Snapshot& s) { s.DiskIO[0].AwaitMs = 100; },  // not above critical: the warning
       {"disk_await:sda", "disk_await", "warning", "磁盘 sda await 100.0ms > 50ms", 100, 50, 0}},
      {[](Snapshot& s) { s.DiskIO[0].UtilPct = 90; },
       {"disk_util:sda", "disk_util", "warning", "磁盘 sda util 90.0% >= 90%", 90, 90, 0}},
      {[](Snapshot& s) { s.Mem.AvailablePct = 9.99; },
       {"mem_available", "mem_available", "warning", "可用内存 10.0% 低于 10%", 9.99, 10, 0}},
      {[](Snapshot& s) { s.Swap.UsedPct = 40.01; },
       {"swap_used", "swap_used", "warning", "Swap 使用率 40.0% 高于 40%", 40.01, 40, 0}},
      {[](Snapshot& s) { s.Disks[0].FreePct = 9.5; },
       {"disk_free:/", "disk_free", "warning", "挂载点 / 剩余空间 9.5% 低于 10%", 9.5, 10, 0}},
      {[](Snapshot& s) { s.Disks[0].InodeFreePct = 3; },
       {"inode_free:/", "inode_free", "warning", "挂载点 / inode 剩余 3.0% 低于 10%", 3, 10, 0}},
      {[](Snapshot& s) { s.Load.Load1 = 2.41; },
       {"load", "load", "warning", "Load1 2.41 高于 核数×1.2=2.40", 2.41, 2.4, 0}},
      {[](Snapshot& s) { s.Procs.Zombie = 11; },
       {"zombie", "zombie", "warning", "僵尸进程 11 个 超过 10", 11, 10, 0}},
      {[](Snapshot& s) { s.FD.Allocated = 912000, s.FD.Max = 1000000, s.FD.UsagePct = 91.2; },
       {"fd_usage", "fd_usage", "warning", "文件句柄使用 91.2% 接近上限(912000/1000000)", 91.2, 85,
        0}},
  };
  // Every case starts again from a fresh quiet snapshot, so no change leaks into the next case.
  for (const auto& c : cases) {
    Snapshot s = quiet();
    c.change(s);
    auto got = e.detect(s);
    ASSERT_EQ(got.size(), 1u) << c.want.key << ": " << keysOf(got);
    const Breach& b = got[0];
    EXPECT_EQ(b.key, c.want.key);
    EXPECT_EQ(b.rule, c.want.rule) << b.key;
    EXPECT_EQ(b.severity, c.want.severity) << b.key;
    EXPECT_EQ(b.message, c.want.message) << b.key;
    EXPECT_DOUBLE_EQ(b.value, c.want.value) << b.key;
    EXPECT_DOUBLE_EQ(b.threshold, c.want.threshold) << b.key;
    EXPECT_EQ(b.minCount, c.want.minCount) << b.key;
  }
}

// Core usage, disk util and handle usage breach when they equal their threshold; every other rule
// needs the threshold to be strictly crossed.
TEST(Engine, BoundaryComparisons) {
  Engine e(defaults());
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> change;
    bool breaches;
  } cases[] = {
      {"idle equal to the minimum", [](Snapshot& s) { s.CPU.Idle = 20; }, false},
      {"iowait equal to the maximum", [](Snapshot& s) { s.CPU.Iowait = 30; }, false},
      {"core used equal to the maximum", [](Snapshot& s) { s.Cores[0].Used = 95; }, true},
      {"util equal to the maximum", [](Snapshot& s) { s.DiskIO[0].UtilPct = 90; }, true},
      {"await equal to the warning level", [](Snapshot& s) { s.DiskIO[0].AwaitMs = 50; }, false},
      {"fd usage equal to the maximum", [](Snapshot& s) { s.FD.UsagePct = 85; }, true},
      {"load equal to cores x per-core", [](Snapshot& s) { s.Load.Load1 = 2.4; }, false},
      {"zombies equal to the maximum", [](Snapshot& s) { s.Procs.Zombie = 10; }, false},
      {"available equal to the minimum", [](Snapshot& s) { s.Mem.AvailablePct = 10; }, false},
      {"swap used equal to the maximum", [](Snapshot& s) { s.Swap.UsedPct = 40; }, false},
      {"free equal to the minimum", [](Snapshot& s) { s.Disks[0].FreePct = 10; }, false},
      {"inodes equal to the minimum", [](Snapshot& s) { s.Disks[0].InodeFreePct = 10; }, false},
      {"swap paging in only", [](Snapshot& s) { s.Swap.SiPerSec = 5; }, false},
      {"no swap at all",
       [](Snapshot& s) {
         // With no swap configured, a used figure of 100 still breaches nothing.
         s.Swap = {0, 0, 100, 0, 0};
       },
       false},
      {"no memory figures", [](Snapshot& s) { s.Mem = {}; }, false},
      {"no inodes", [](Snapshot& s) { s.Disks[0].InodesTotal = 0, s.Disks[0].InodeFreePct = 0; },
       false},
      {"no cores counted", [](Snapshot& s) { s.Load.NumCPU = 0, s.Load.Load1 = 99; }, false},
      {"no handle limit",
       [](Snapshot& s) {
         // A handle maximum of 0 means no limit, so even 100% usage breaches nothing.
         s.FD = {5, 0, 100};
       },
       false},
  };
  for (const auto& c : cases) {
    Snapshot s = quiet();
    c.change(s);
    EXPECT_EQ(e.detect(s).size(), c.breaches ? 1u : 0u) << c.name;
  }
}

// Breaches come out in a fixed order: OOM, overall CPU, each core, then await and util per device,
// then free space and inodes per mount, then zombies.
TEST(Engine, RuleOrderPerObjectAndWarming) {
  Engine e(defaults());
  Snapshot s = quiet();
  s.OOM.KillDelta = 1;
  s.CPU.Idle = 1;
  s.Cores[0].Used = 99;
  s.Cores[1].Used = 99;
  // sda is over the await warning level and the util maximum; sdb is over the critical await
  // level.
  s.DiskIO = {{"sda", 0, 0, 0, 0, 60, 95}, {"sdb", 0, 0, 0, 0, 200, 0}};
  s.Disks = {{"/", "ext4", 1, 1, 1, 0, 5, 10, 1, 5}, {"/data", "xfs", 1, 1, 1, 0, 50, 10, 1, 5}};
  s.Procs.Zombie = 20;
  EXPECT_EQ(keysOf(e.detect(s)),
            "oom cpu_idle core_busy:cpu0 core_busy:cpu1 disk_await:sda disk_util:sda "
            "disk_await:sdb disk_free:/ inode_free:/ inode_free:/data zombie ");
  s.Warming = true;
  // Warming drops the rate-based rules (CPU, cores and disk I/O) and keeps OOM, disk space, inodes
  // and zombies.
  EXPECT_EQ(keysOf(e.detect(s)), "oom disk_free:/ inode_free:/ inode_free:/data zombie ");
}

TEST(Engine, DebounceCountsConsecutiveEvaluations) {
  config::MetricsAlert cfg = defaults();
  cfg.Debounce = 3;
  // With a debounce of 3, only the third consecutive breach fires.
  Engine e(cfg);
  Snapshot busy = quiet();
  busy.CPU.Idle = 5;
  EXPECT_TRUE(e.Evaluate(busy, at(0)).empty());
  EXPECT_TRUE(e.Evaluate(busy, at(10)).empty());
  EXPECT_TRUE(e.ActiveAlerts().empty());  // counting is not visible
  auto fired = e.Evaluate(busy, at(20));
  EXPECT_EQ(keysOf(fired), "cpu_idle ");

  Engine g(cfg);
  g.Evaluate(busy, at(0));
  g.Evaluate(busy, at(10));
  // One clean evaluation resets the count, so the breach needs three more in a row.
  EXPECT_TRUE(g.Evaluate(quiet(), at(20)).empty());  // the gap resets the count
  EXPECT_TRUE(g.Evaluate(busy, at(30)).empty());
  EXPECT_TRUE(g.Evaluate(busy, at(40)).empty());
  EXPECT_EQ(keysOf(g.Evaluate(busy, at(50))), "cpu_idle ");
}

TEST(Engine, OomFiresAtOnceAndClearsWithTheNextCleanEvaluation) {
  // OOM fires on its first breach and has no cooldown.
  Engine e(defaults());  // debounce 3 does not apply to OOM kills
  Snapshot oom = quiet();
  oom.OOM.KillDelta = 2;
  auto fired = e.Evaluate(oom, at(0.7));
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].Severity, "critical");
  EXPECT_EQ(fired[0].Message, "检测到 OOM Killer 事件，本周期新增 2 次");
  // Alert times are whole seconds: 0.7 s past the base is floored to 1700000000.
  EXPECT_EQ(fired[0].Time, 1700000000);  // whole seconds
  EXPECT_TRUE(fired[0].Active);
  EXPECT_EQ(e.ActiveAlerts().size(), 1u);

  // A clean evaluation removes the OOM alert from the active set at once.
  EXPECT_TRUE(e.Evaluate(quiet(), at(10)).empty());
  EXPECT_TRUE(e.ActiveAlerts().empty());
  // A later kill fires again immediately, cooldown or not.
  EXPECT_EQ(keysOf(e.Evaluate(oom, at(20))), "oom ");
}

TEST(Engine, CooldownUsesTheFullPrecisionTimeDifference) {
  config::MetricsAlert cfg = defaults();
  cfg.Debounce = 1;
  cfg.CooldownSec = 300;
  Engine e(cfg);
  Snapshot s = quiet();
  std::vector<double> firedAt;
  for (int i = 0; i <= 70; ++i) {
    // Evaluations fall every 10 s from 0.5 s, with the load rising by 0.01 each time so that each
    // value refresh is visible.
    double t = 0.5 + 10.0 * i;
    s.Load.Load1 = 3 + i * 0.01;
    auto fired = e.Evaluate(s, at(t));
    if (!fired.empty()) firedAt.push_back(t);
    auto active = e.ActiveAlerts();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_DOUBLE_EQ(active[0].Value, s.Load.Load1);  // refreshed at every evaluation
    EXPECT_EQ(active[0].Time, std::floor(1700000000.0 + t));
  }
  // A refire needs at least the cooldown since the last firing: 300.5 - 0.5 = 300 fires, while
  // 290.5 - 0.5 = 290 does not.
  EXPECT_EQ(firedAt, (std::vector<double>{0.5, 300.5, 600.5}));

  // 299.9 s after a firing is still inside the cooldown although the whole-second
  // times differ by 300.
  Engine f(cfg);
  Snapshot load = quiet();
  load.Load.Load1 = 9;
  ASSERT_EQ(f.Evaluate(load, at(0.9)).size(), 1u);
  EXPECT_TRUE(f.Evaluate(load, at(300.8)).empty());
  // 300.8 - 0.9 = 299.9 is under 300, but 301 - 0.9 = 300.1 is not, so this call fires again.
  EXPECT_EQ(f.Evaluate(load, at(301)).size(), 1u);
}

TEST(Engine, AwaitMovingFromWarningToCriticalKeepsOneKey) {
  config::MetricsAlert cfg = defaults();
  cfg.Debounce = 2;
  Engine e(cfg);
  Snapshot s = quiet();
  s.DiskIO[0].AwaitMs = 60;
  EXPECT_TRUE(e.Evaluate(s, at(0)).empty());
  s.DiskIO[0].AwaitMs = 150;
  // The warning breach at 0 and the critical one here count as 2 for the same key, so the alert
  // fires as critical with its threshold of 100.
  auto fired = e.Evaluate(s, at(10));  // the count continues across severities
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].Severity, "critical");
  EXPECT_EQ(fired[0].Threshold, 100);
  s.DiskIO[0].AwaitMs = 70;
  EXPECT_TRUE(e.Evaluate(s, at(20)).empty());  // in cooldown
  auto active = e.ActiveAlerts();
  ASSERT_EQ(active.size(), 1u);
  // Nothing is returned inside the cooldown, yet the active alert follows the latest breach back
  // to warning with its new message.
  EXPECT_EQ(active[0].Severity, "warning");
  EXPECT_EQ(active[0].Message, "磁盘 sda await 70.0ms > 50ms");
}

TEST(Engine, WarmingClearsOnlyTheRateRules) {
  config::MetricsAlert cfg = defaults();
  cfg.Debounce = 1;
  Engine e(cfg);
  Snapshot s = quiet();
  s.CPU.Idle = 1;
  s.CPU.Iowait = 50;
  s.Cores[0].Used = 99;
  s.Swap.SiPerSec = s.Swap.SoPerSec = 1;
  s.DiskIO[0].AwaitMs = 70;
  s.DiskIO[0].UtilPct = 99;
  s.Mem.AvailablePct = 1;
  s.Disks[0].FreePct = 1;
  s.Procs.Zombie = 99;
  // With a debounce of 1, every breach fires on the first evaluation, in detect order.
  EXPECT_EQ(keysOf(e.Evaluate(s, at(0))),
            "cpu_idle cpu_iowait core_busy:cpu0 swap_sio disk_await:sda disk_util:sda "
            "mem_available disk_free:/ zombie ");
  s.Warming = true;
  EXPECT_TRUE(e.Evaluate(s, at(10)).empty());  // the survivors are in cooldown
  // Only the level rules survive warming, and ActiveAlerts lists them in key order.
  EXPECT_EQ(keysOf(e.ActiveAlerts()), "disk_free:/ mem_available zombie ");
  // The cleared ones start afresh (debounce 1 fires at once, no cooldown left).
  s.Warming = false;
  // The rate rules lost their state while warming, so they fire again at once without waiting for
  // the cooldown.
  EXPECT_EQ(keysOf(e.Evaluate(s, at(20))),
            "cpu_idle cpu_iowait core_busy:cpu0 swap_sio disk_await:sda disk_util:sda ");

  // A quiet snapshot clears every alert, rate rule or not.
  EXPECT_TRUE(e.Evaluate(quiet(), at(30)).empty());
  EXPECT_TRUE(e.ActiveAlerts().empty());
}

TEST(Engine, AlertJSON) {
  Alert a{"disk_free:/data", "disk_free", "warning", "挂载点 /data 剩余空间 9.5% 低于 10%", 9.5, 10,
          1700000123,        true};
  EXPECT_EQ(ToJSON(a),
            R"({"key":"disk_free:/data","rule":"disk_free","severity":"warning",)"
            R"("message":"挂载点 /data 剩余空间 9.5% 低于 10%","value":9.5,"threshold":10,)"
            R"("time":1700000123,"active":true})");
  // An empty alert list serializes as [] rather than null.
  EXPECT_EQ(ToJSON(std::vector<Alert>{}), "[]");
  Alert lt = a;
  lt.Message = "a<b&c>d";
  EXPECT_NE(ToJSON(std::vector<Alert>{lt}).find(R"("a\u003cb\u0026c\u003ed")"), std::string::npos);
}

}  // namespace
}  // namespace vesk::metrics
