/*
 * Runs the sampler's tick over a Source: measure, window, report, forget, judge. The constructor
 * primes a system CPU reading and opens a handle for each listed pid. Each SampleOnce reads the
 * machine, then reads every listed pid through its handle, pushes values into per-process sliding
 * windows, and feeds the hooks and the optional flight recorder. It then drops pids unseen for
 * over 30 s and passes this tick's metrics to judge. judge checks the system windows before the
 * process windows, and uses ownProcess, which walks the parent pids stored in procs_, to keep the
 * daemon's own tree out of the suspects.
 */
#include "sampler/sampler.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>

#include "base/timefmt.h"

namespace vesk::sampler {

namespace {

// A process unseen for longer than this is forgotten with its windows and caches.
constexpr double kForgetAfterSec = 30;
// A process's first value needs a reading over about a whole interval; ticks come an
// interval apart, give or take the time a listing takes.
constexpr double kWholeInterval = 0.9;
// Parent links followed at most when looking for the daemon's own processes.
constexpr int kMaxAncestry = 64;

// A pid with no value this tick counts as 0 and sorts last.
double valueOf(const Metrics& metrics, int64_t pid, bool byCPU) {
  auto it = metrics.find(pid);
  if (it == metrics.end()) return 0;
  return byCPU ? it->second.CPU : it->second.Mem;
}

// Stable and descending: inputs built from map iteration are in ascending pid, so equal values
// stay in ascending pid.
void sortByValue(std::vector<int64_t>& pids, const Metrics& metrics, bool byCPU) {
  std::stable_sort(pids.begin(), pids.end(), [&](int64_t a, int64_t b) {
    return valueOf(metrics, a, byCPU) > valueOf(metrics, b, byCPU);
  });
}

}  // namespace

std::unique_ptr<Sampler> Sampler::New(Settings settings, Hooks hooks,
                                      std::shared_ptr<NameCache> names,
                                      const std::string& procRoot) {
  return std::make_unique<Sampler>(settings, NewProcfsSource(procRoot), std::move(hooks),
                                   std::move(names));
}

Sampler::Sampler(Settings settings, std::unique_ptr<Source> source, Hooks hooks,
                 std::shared_ptr<NameCache> names, std::function<double()> clock)
    : s_(settings),
      source_(std::move(source)),
      hooks_(std::move(hooks)),
      names_(std::move(names)),
      clock_(clock ? std::move(clock) : base::nowEpoch) {
  // Without a supplied cache, one is built whose readers call this source's Comm and Cmdline.
  if (!names_) {
    Source* src = source_.get();
    names_ = std::make_shared<NameCache>([src](int64_t pid) { return src->Comm(pid); },
                                         [src](int64_t pid) { return src->Cmdline(pid); });
  }
  if (s_.windowSec < 1) s_.windowSec = 1;
  selfPid_ = s_.selfPid > 0 ? s_.selfPid : static_cast<int64_t>(::getpid());
  // For example, a 2 s interval requires a first reading over at least 1.8 s.
  minFirstSec_ = kWholeInterval * static_cast<double>(s_.intervalSec > 0 ? s_.intervalSec : 1);
  int n = source_->CPUCount();
  numCPU_ = n < 1 ? 1 : n;
  sysCPUWin_.reserve(static_cast<size_t>(s_.windowSec) + 1);
  sysMemWin_.reserve(static_cast<size_t>(s_.windowSec) + 1);

  source_->SystemCPU();
  auto pids = source_->Pids();
  if (!pids) return;
  double now = clock_();
  for (int64_t pid : *pids) {
    Tracked& t = procs_[pid];
    t.lastSeen = now;
    names_->Track(pid);
    t.handle = source_->Open(pid);
    // The parent pid is kept even from this priming read, so ownProcess works before any window
    // exists.
    if (auto r = t.handle->Read()) t.ppid = r->PPid;
  }
}

void Sampler::push(std::vector<double>& window, double v) const {
  window.push_back(v);
  size_t cap = static_cast<size_t>(s_.windowSec);
  // Keeps only the newest windowSec values: with a window of 3, the fourth push drops the oldest.
  if (window.size() > cap) window.erase(window.begin(), window.end() - static_cast<long>(cap));
}

bool Sampler::full(const std::vector<double>& window, double threshold) const {
  // A window that is not yet full never matches, whatever its values.
  if (window.size() < static_cast<size_t>(s_.windowSec)) return false;
  return std::all_of(window.begin(), window.end(), [&](double v) { return v >= threshold; });
}

void Sampler::SetRecorder(std::shared_ptr<FlightRecorder> rec) {
  recorder_ = std::move(rec);
  // Room for every process known now and some more, so ticks rarely grow it.
  if (recorder_) measured_.reserve(procs_.size() + procs_.size() / 4 + 64);
}

std::optional<model::TriggerEvent> Sampler::SampleOnce(const Admit& admit) {
  const double ts = clock_();
  // An unreadable reading counts as 0, which breaks any streak at or above a threshold.
  const double sysCPU = source_->SystemCPU().value_or(0);
  const double sysMem = source_->SystemMem().value_or(0);
  push(sysCPUWin_, sysCPU);
  push(sysMemWin_, sysMem);
  if (hooks_.sys) hooks_.sys(ts, sysCPU, sysMem);

  Metrics metrics;
  measured_.clear();
  if (auto pids = source_->Pids()) {
    for (int64_t pid : *pids) {
      auto [it, fresh] = procs_.try_emplace(pid);
      Tracked& t = it->second;
      t.lastSeen = ts;
      // A new pid, or one without a handle, only gets its priming read this tick, so it has no
      // value yet.
      if (fresh || !t.handle) {
        names_->Track(pid);
        t.handle = source_->Open(pid);
        if (auto r = t.handle->Read()) t.ppid = r->PPid;
        continue;
      }
      auto r = t.handle->Read();
      // A failed read leaves the pid tracked with its window unchanged.
      if (!r) continue;
      t.ppid = r->PPid;
      // A reading soon after the one at listing (the first tick after start) covers a
      // few clock ticks and can read anything from 0 to several cores: it only
      // restarts the measurement.
      if (!t.hasWindow && r->Seconds < minFirstSec_) continue;
      // RawCPU adds up across cores: 150 on 4 CPUs gives 37.5. std::clamp passes NaN through,
      // which is why the recorder's copy is checked with isfinite.
      const double cpu = std::clamp(r->RawCPU / numCPU_, 0.0, 100.0);
      metrics[pid] = model::ProcMetric{cpu, r->Mem, r->RawCPU};
      if (!t.hasWindow) {
        t.hasWindow = true;
        t.cpu.reserve(static_cast<size_t>(s_.windowSec) + 1);
        t.mem.reserve(static_cast<size_t>(s_.windowSec) + 1);
        ++windows_;
      }
      push(t.cpu, cpu);
      push(t.mem, r->Mem);
      if (recorder_) measured_.push_back({pid, std::isfinite(cpu) ? cpu : 0, r->RssKB});
      if (hooks_.proc) hooks_.proc(pid, names_->Comm(pid), names_->Cmdline(pid), cpu, r->Mem, ts);
    }
  }

  if (recorder_) {
    const double used = std::isfinite(sysMem) ? std::clamp(sysMem, 0.0, 100.0) : 0;
    const auto usedKB =
        static_cast<uint64_t>(used / 100 * static_cast<double>(source_->MemTotalKB()));
    // Record reorders measured_, which is harmless because the vector is rebuilt every tick.
    recorder_->Record(ts, sysCPU, usedKB, measured_, *names_);
  }

  for (auto it = procs_.begin(); it != procs_.end();) {
    if (ts - it->second.lastSeen > kForgetAfterSec) {
      // Keeps windows_ equal to the number of entries with a window, and forgets the name
      // alongside the entry.
      if (it->second.hasWindow) --windows_;
      names_->Forget(it->first);
      it = procs_.erase(it);
    } else {
      ++it;
    }
  }

  return judge(metrics, sysCPU, sysMem, ts, admit);
}

std::optional<model::TriggerEvent> Sampler::judge(const Metrics& metrics, double sysCPU,
                                                  double sysMem, double ts,
                                                  const Admit& admit) const {
  // A null admit takes every kind.
  auto takes = [&](std::string_view kind) { return !admit || admit(kind); };
  auto own = [this](int64_t pid) { return ownProcess(pid); };
  model::TriggerEvent ev;
  ev.Timestamp = ts;
  ev.SystemCPU = sysCPU;
  ev.SystemMem = sysMem;

  // The order is system_cpu, system_mem, process_cpu, process_mem; a kind that admit refuses lets
  // the next one be tried.
  if (full(sysCPUWin_, s_.sysCPUth) && takes("system_cpu")) {
    ev.Kind = "system_cpu";
    ev.SuspectPIDs = topN(metrics, 5, true, own);
  } else if (full(sysMemWin_, s_.sysMemth) && takes("system_mem")) {
    ev.Kind = "system_mem";
    ev.SuspectPIDs = topN(metrics, 5, false, own);
  } else {
    std::vector<int64_t> cpuHot, memHot;
    for (const auto& [pid, t] : procs_) {
      if (!t.hasWindow) continue;
      const bool cpu = full(t.cpu, s_.procCPUth), mem = full(t.mem, s_.procMemth);
      // The daemon's own processes appear in neither list.
      if ((cpu || mem) && own(pid)) continue;
      if (cpu) cpuHot.push_back(pid);
      if (mem) memHot.push_back(pid);
    }
    if (!cpuHot.empty() && takes("process_cpu")) {
      ev.Kind = "process_cpu";
      sortByValue(cpuHot, metrics, true);
      ev.SuspectPIDs = std::move(cpuHot);
    } else if (!memHot.empty() && takes("process_mem")) {
      ev.Kind = "process_mem";
      sortByValue(memHot, metrics, false);
      ev.SuspectPIDs = std::move(memHot);
    } else {
      return std::nullopt;
    }
  }
  // Holds only this tick's measured processes; those still priming are absent.
  ev.ProcessMetrics = metrics;
  return ev;
}

std::vector<int64_t> Sampler::topN(const Metrics& metrics, size_t n, bool byCPU,
                                   const std::function<bool(int64_t)>& skip) {
  std::vector<int64_t> pids;
  pids.reserve(metrics.size());
  // A null skip keeps every pid.
  for (const auto& [pid, m] : metrics)
    if (!skip || !skip(pid)) pids.push_back(pid);
  sortByValue(pids, metrics, byCPU);
  if (pids.size() > n) pids.resize(n);
  return pids;
}

bool Sampler::ownProcess(int64_t pid) const {
  // The walk stops at a non-positive pid, an untracked pid, a self-parented entry or after 64
  // hops, so a cycle cannot loop forever. For example, with self 100, 300's parent 200 and 200's
  // parent 100, the walk goes 300, 200, 100 and returns true.
  for (int hop = 0; hop < kMaxAncestry && pid > 0; ++hop) {
    if (pid == selfPid_) return true;
    auto it = procs_.find(pid);
    if (it == procs_.end() || it->second.ppid == pid) return false;
    pid = it->second.ppid;
  }
  return false;
}

// A counter kept in step by SampleOnce, not a count taken over procs_.
int64_t Sampler::TrackedProcs() const { return windows_; }

}  // namespace vesk::sampler
