#include "sampler/sampler.h"

#include <algorithm>
#include <cmath>

#include "base/timefmt.h"

namespace vesk::sampler {

namespace {

// A process unseen for longer than this is forgotten with its windows and caches.
constexpr double kForgetAfterSec = 30;

double valueOf(const Metrics& metrics, int64_t pid, bool byCPU) {
  auto it = metrics.find(pid);
  if (it == metrics.end()) return 0;
  return byCPU ? it->second.CPU : it->second.Mem;
}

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
  if (!names_) {
    Source* src = source_.get();
    names_ = std::make_shared<NameCache>([src](int64_t pid) { return src->Comm(pid); },
                                         [src](int64_t pid) { return src->Cmdline(pid); });
  }
  if (s_.windowSec < 1) s_.windowSec = 1;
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
    t.handle->Read();
  }
}

void Sampler::push(std::vector<double>& window, double v) const {
  window.push_back(v);
  size_t cap = static_cast<size_t>(s_.windowSec);
  if (window.size() > cap) window.erase(window.begin(), window.end() - static_cast<long>(cap));
}

bool Sampler::full(const std::vector<double>& window, double threshold) const {
  if (window.size() < static_cast<size_t>(s_.windowSec)) return false;
  return std::all_of(window.begin(), window.end(), [&](double v) { return v >= threshold; });
}

void Sampler::SetRecorder(std::shared_ptr<FlightRecorder> rec) {
  recorder_ = std::move(rec);
  // Room for every process known now and some more, so ticks rarely grow it.
  if (recorder_) measured_.reserve(procs_.size() + procs_.size() / 4 + 64);
}

std::optional<model::TriggerEvent> Sampler::SampleOnce() {
  const double ts = clock_();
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
      if (fresh || !t.handle) {
        names_->Track(pid);
        t.handle = source_->Open(pid);
        t.handle->Read();
        continue;
      }
      auto r = t.handle->Read();
      if (!r) continue;
      const double cpu = r->RawCPU / numCPU_;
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
    recorder_->Record(ts, sysCPU, usedKB, measured_, *names_);
  }

  for (auto it = procs_.begin(); it != procs_.end();) {
    if (ts - it->second.lastSeen > kForgetAfterSec) {
      if (it->second.hasWindow) --windows_;
      names_->Forget(it->first);
      it = procs_.erase(it);
    } else {
      ++it;
    }
  }

  return judge(metrics, sysCPU, sysMem, ts);
}

std::optional<model::TriggerEvent> Sampler::judge(const Metrics& metrics, double sysCPU,
                                                  double sysMem, double ts) const {
  model::TriggerEvent ev;
  ev.Timestamp = ts;
  ev.SystemCPU = sysCPU;
  ev.SystemMem = sysMem;

  if (full(sysCPUWin_, s_.sysCPUth)) {
    ev.Kind = "system_cpu";
    ev.SuspectPIDs = topN(metrics, 5, true);
  } else if (full(sysMemWin_, s_.sysMemth)) {
    ev.Kind = "system_mem";
    ev.SuspectPIDs = topN(metrics, 5, false);
  } else {
    std::vector<int64_t> cpuHot, memHot;
    for (const auto& [pid, t] : procs_) {
      if (!t.hasWindow) continue;
      if (full(t.cpu, s_.procCPUth)) cpuHot.push_back(pid);
      if (full(t.mem, s_.procMemth)) memHot.push_back(pid);
    }
    if (!cpuHot.empty()) {
      ev.Kind = "process_cpu";
      sortByValue(cpuHot, metrics, true);
      ev.SuspectPIDs = std::move(cpuHot);
    } else if (!memHot.empty()) {
      ev.Kind = "process_mem";
      sortByValue(memHot, metrics, false);
      ev.SuspectPIDs = std::move(memHot);
    } else {
      return std::nullopt;
    }
  }
  ev.ProcessMetrics = metrics;
  return ev;
}

std::vector<int64_t> Sampler::topN(const Metrics& metrics, size_t n, bool byCPU) {
  std::vector<int64_t> pids;
  pids.reserve(metrics.size());
  for (const auto& [pid, m] : metrics) pids.push_back(pid);
  sortByValue(pids, metrics, byCPU);
  if (pids.size() > n) pids.resize(n);
  return pids;
}

int64_t Sampler::TrackedProcs() const { return windows_; }

}  // namespace vesk::sampler
