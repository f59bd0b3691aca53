/*
 * Turns each Snapshot into alerts in two stages. detect compares the snapshot with the fixed
 * thresholds and returns Breach records in rule order. Evaluate passes them through three maps
 * kept under one mutex: per-key counters, last firing times and the active set. A key's counter
 * grows by one for each consecutive evaluation that breaches it, and the first evaluation without
 * that key removes it from all three maps.
 */
#include "metrics/engine.h"

#include <cmath>
#include <set>

#include "base/format.h"

namespace vesk::metrics {

void WriteJSON(json::Writer& w, const Alert& a) {
  w.beginObject();
  w.field("key", a.Key).field("rule", a.Rule).field("severity", a.Severity);
  w.field("message", a.Message).field("value", a.Value).field("threshold", a.Threshold);
  w.field("time", a.Time).field("active", a.Active);
  w.endObject();
}

std::string ToJSON(const Alert& a) {
  json::Writer w;
  WriteJSON(w, a);
  return w.take();
}

// An empty vector still gets beginArray and endArray, so it becomes [], whereas an empty snapshot
// history becomes null.
std::string ToJSON(const std::vector<Alert>& alerts) {
  json::Writer w;
  w.beginArray();
  for (const auto& a : alerts) WriteJSON(w, a);
  w.endArray();
  return w.take();
}

Engine::Engine(config::MetricsAlert cfg) : cfg_(std::move(cfg)) {}

std::vector<Breach> Engine::detect(const Snapshot& s) const {
  std::vector<Breach> out;
  // Breaches are appended in the order the checks below run, which is also the order of the alerts
  // Evaluate returns.
  auto add = [&](std::string key, const char* rule, const char* severity, std::string message,
                 double value, double threshold, int64_t minCount = 0) {
    out.push_back({std::move(key), rule, severity, std::move(message), value, threshold, minCount});
  };
  const config::MetricsAlert& c = cfg_;

  // minCount 1 makes a new OOM kill fire on the first evaluation whatever the debounce is, and
  // this check runs even while warming.
  if (s.OOM.KillDelta != 0) {
    add("oom", "oom_kill", "critical",
        base::sprintf("检测到 OOM Killer 事件，本周期新增 %d 次", s.OOM.KillDelta),
        static_cast<double>(s.OOM.KillDelta), 0, 1);
  }

  // Every check in this block reads a rate or a share taken against the previous collection. While
  // Warming these are all 0, and an Idle of 0 would falsely breach cpu_idle, so the block is
  // skipped.
  if (!s.Warming) {
    if (s.CPU.Idle < c.CPUIdleMin) {
      add("cpu_idle", "cpu_idle", "warning",
          base::sprintf("CPU idle %.1f%% 低于 %.0f%%（整体使用率 %.1f%%）", s.CPU.Idle,
                        c.CPUIdleMin, s.CPU.Used),
          s.CPU.Idle, c.CPUIdleMin);
    }
    if (s.CPU.Iowait > c.CPUIowaitMax) {
      add("cpu_iowait", "cpu_iowait", "warning",
          base::sprintf("CPU iowait %.1f%% 高于 %.0f%%", s.CPU.Iowait, c.CPUIowaitMax),
          s.CPU.Iowait, c.CPUIowaitMax);
    }
    for (const auto& core : s.Cores) {
      if (core.Used >= c.CoreBusyMax) {
        add("core_busy:" + core.Name, "core_busy", "warning",
            base::sprintf("单核 %s 使用率 %.1f%% >= %.0f%%", core.Name, core.Used, c.CoreBusyMax),
            core.Used, c.CoreBusyMax);
      }
    }
    // Fires only when pages moved in both directions in the same interval; the value reported is
    // the swap-in rate against a threshold of 0.
    if (s.Swap.SiPerSec > 0 && s.Swap.SoPerSec > 0) {
      add("swap_sio", "swap_sio", "warning",
          base::sprintf("Swap 换入/换出持续发生 si=%.1f so=%.1f 页/秒", s.Swap.SiPerSec,
                        s.Swap.SoPerSec),
          s.Swap.SiPerSec, 0);
    }
    for (const auto& d : s.DiskIO) {
      // Critical is tested first, so a device yields at most one disk_await breach. Both
      // severities share one key, so switching severity keeps the debounce count.
      if (d.AwaitMs > c.DiskAwaitCritMs) {
        add("disk_await:" + d.Device, "disk_await", "critical",
            base::sprintf("磁盘 %s await %.1fms > %.0fms", d.Device, d.AwaitMs, c.DiskAwaitCritMs),
            d.AwaitMs, c.DiskAwaitCritMs);
      } else if (d.AwaitMs > c.DiskAwaitWarnMs) {
        add("disk_await:" + d.Device, "disk_await", "warning",
            base::sprintf("磁盘 %s await %.1fms > %.0fms", d.Device, d.AwaitMs, c.DiskAwaitWarnMs),
            d.AwaitMs, c.DiskAwaitWarnMs);
      }
      if (d.UtilPct >= c.DiskUtilMaxPct) {
        add("disk_util:" + d.Device, "disk_util", "warning",
            base::sprintf("磁盘 %s util %.1f%% >= %.0f%%", d.Device, d.UtilPct, c.DiskUtilMaxPct),
            d.UtilPct, c.DiskUtilMaxPct);
      }
    }
  }

  // Level checks from here on run even while warming. A zero total means AvailablePct was left at
  // 0 by buildMem, which would always breach.
  if (s.Mem.TotalBytes != 0 && s.Mem.AvailablePct < c.MemAvailableMinPct) {
    add("mem_available", "mem_available", "warning",
        base::sprintf("可用内存 %.1f%% 低于 %.0f%%", s.Mem.AvailablePct, c.MemAvailableMinPct),
        s.Mem.AvailablePct, c.MemAvailableMinPct);
  }
  if (s.Swap.TotalBytes != 0 && s.Swap.UsedPct > c.SwapUsedMaxPct) {
    add("swap_used", "swap_used", "warning",
        base::sprintf("Swap 使用率 %.1f%% 高于 %.0f%%", s.Swap.UsedPct, c.SwapUsedMaxPct),
        s.Swap.UsedPct, c.SwapUsedMaxPct);
  }
  for (const auto& d : s.Disks) {
    if (d.FreePct < c.DiskFreeMinPct) {
      add("disk_free:" + d.Mount, "disk_free", "warning",
          base::sprintf("挂载点 %s 剩余空间 %.1f%% 低于 %.0f%%", d.Mount, d.FreePct,
                        c.DiskFreeMinPct),
          d.FreePct, c.DiskFreeMinPct);
    }
    // A filesystem that reports no inodes has InodesTotal 0 and is skipped.
    if (d.InodesTotal != 0 && d.InodeFreePct < c.InodeFreeMinPct) {
      add("inode_free:" + d.Mount, "inode_free", "warning",
          base::sprintf("挂载点 %s inode 剩余 %.1f%% 低于 %.0f%%", d.Mount, d.InodeFreePct,
                        c.InodeFreeMinPct),
          d.InodeFreePct, c.InodeFreeMinPct);
    }
  }
  if (s.Load.NumCPU > 0) {
    // The limit scales with the core count: 4 cores with LoadPerCore 1.5 give 6.0, so a Load1 of
    // 6.5 breaches.
    double limit = static_cast<double>(s.Load.NumCPU) * c.LoadPerCore;
    if (s.Load.Load1 > limit) {
      add("load", "load", "warning",
          base::sprintf("Load1 %.2f 高于 核数×%.1f=%.2f", s.Load.Load1, c.LoadPerCore, limit),
          s.Load.Load1, limit);
    }
  }
  if (s.Procs.Zombie > c.ZombieMax) {
    add("zombie", "zombie", "warning",
        base::sprintf("僵尸进程 %d 个 超过 %d", s.Procs.Zombie, c.ZombieMax),
        static_cast<double>(s.Procs.Zombie), static_cast<double>(c.ZombieMax));
  }
  if (s.FD.Max != 0 && s.FD.UsagePct >= c.FDUsageMaxPct) {
    add("fd_usage", "fd_usage", "warning",
        base::sprintf("文件句柄使用 %.1f%% 接近上限(%d/%d)", s.FD.UsagePct, s.FD.Allocated,
                      s.FD.Max),
        s.FD.UsagePct, c.FDUsageMaxPct);
  }
  return out;
}

std::vector<Alert> Engine::Evaluate(const Snapshot& snapshot, SystemClock::time_point now) {
  // detect only reads cfg_, so it runs before the lock is taken. nowSec is floored for
  // Alert::Time, while the cooldown compares full-precision time points.
  std::vector<Breach> breaches = detect(snapshot);
  double nowSec = std::floor(std::chrono::duration<double>(now.time_since_epoch()).count());
  std::chrono::duration<double> cooldown(static_cast<double>(cfg_.CooldownSec));

  std::vector<Alert> fired;
  std::lock_guard lock(mu_);
  std::set<std::string> seen;
  for (auto& b : breaches) {
    seen.insert(b.key);
    int64_t count = ++counters_[b.key];
    // A rule's own minCount wins over cfg_.Debounce. With Debounce 3, a key that breaches three
    // evaluations in a row fires on the third.
    int64_t required = b.minCount >= 1 ? b.minCount : cfg_.Debounce;
    if (count < required) continue;
    Alert a{b.key, b.rule, b.severity, b.message, b.value, b.threshold, nowSec, true};
    auto last = firedAt_.find(b.key);
    // Inside the cooldown the active entry gets the new value and message but is not returned.
    // With CooldownSec 300, a key that fired at t=0 and keeps breaching fires again at the first
    // evaluation at or after t=300.
    if (last != firedAt_.end() && now - last->second < cooldown) {
      active_[b.key] = std::move(a);
      continue;
    }
    firedAt_[b.key] = now;
    active_[b.key] = a;
    fired.push_back(std::move(a));
  }
  // active_ and firedAt_ only get keys already counted, so walking counters_ reaches every key.
  // One clean evaluation clears that key's alert, cooldown and count.
  for (auto it = counters_.begin(); it != counters_.end();) {
    if (seen.count(it->first) != 0) {
      ++it;
      continue;
    }
    active_.erase(it->first);
    firedAt_.erase(it->first);
    it = counters_.erase(it);
  }
  return fired;
}

std::vector<Alert> Engine::ActiveAlerts() const {
  std::lock_guard lock(mu_);
  std::vector<Alert> out;
  out.reserve(active_.size());
  for (const auto& [key, a] : active_) out.push_back(a);
  return out;
}

}  // namespace vesk::metrics
