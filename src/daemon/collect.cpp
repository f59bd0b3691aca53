#include "daemon/collect.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/round.h"
#include "collector/hotspot.h"
#include "collector/snapshot.h"
#include "daemon/meta.h"
#include "logging/logging.h"
#include "procfs/read.h"

namespace vesk::daemon {

namespace {

constexpr double kCriticalMemPercent = 95.0;

// Counts running collector tasks; shared with the tasks, which may outlive the call.
class TaskGroup {
 public:
  void add() {
    std::lock_guard<std::mutex> lk(mu_);
    ++running_;
  }
  void done() {
    std::lock_guard<std::mutex> lk(mu_);
    if (--running_ == 0) cv_.notify_all();
  }
  // True when all tasks finished within the time.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    return cv_.wait_for(lk, d, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

void runTask(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    logging::Warnf("collector %s panic: %s", name, std::string(e.what()));
  } catch (...) {
    logging::Warnf("collector %s panic: %s", name, std::string("unknown exception"));
  }
}

void startCollector(const std::shared_ptr<TaskGroup>& group, const std::string& name,
                    std::function<void()> fn) {
  group->add();
  try {
    std::thread([group, name, fn = std::move(fn)] {
      runTask(name, fn);
      group->done();
    }).detach();
  } catch (const std::exception& e) {
    logging::Warnf("collector %s not started: %s", name, std::string(e.what()));
    group->done();
  }
}

// The real collector for every member left unset. Captures only copies.
Collectors withDefaults(Collectors c, const std::string& procRoot,
                        const std::string& flameGraphDir) {
  using namespace collector;
  if (!c.system) c.system = [](const std::string& d) { CollectSystem(d); };
  if (!c.top) c.top = [](const std::string& d, int64_t n) { CollectTop(d, n); };
  if (!c.proc)
    c.proc = [procRoot](const std::string& d, const std::vector<int64_t>& p) {
      CollectProc(d, p, procRoot);
    };
  if (!c.net) c.net = [](const std::string& d) { CollectNet(d); };
  if (!c.io) c.io = [](const std::string& d, const std::vector<int64_t>& p) { CollectIO(d, p); };
  if (!c.threads) c.threads = [](const std::string& d, int64_t pid) { CollectThreads(d, pid); };
  if (!c.native) c.native = [](const std::string& d, int64_t pid) { CollectNativeBT(d, pid); };
  if (!c.go)
    c.go = [flameGraphDir](const std::string& d, int64_t pid, const std::string& url,
                           int64_t profileSec, int64_t perfSec) {
      CollectGo(d, pid, url, profileSec, perfSec, flameGraphDir);
    };
  if (!c.pydump) c.pydump = [](const std::string& d, int64_t pid) { CollectPyDump(d, pid); };
  if (!c.pyflame)
    c.pyflame = [](const std::string& d, int64_t pid, int64_t s) { CollectPyFlame(d, pid, s); };
  if (!c.detectLang)
    c.detectLang = [procRoot](int64_t pid, const std::map<std::string, std::string>& t) {
      return DetectLang(pid, t, procRoot);
    };
  return c;
}

std::string baseName(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  return slash == std::string::npos || dir.size() == 1 ? dir : dir.substr(slash + 1);
}

}  // namespace

model::IncidentMeta collectIncident(const CollectEnv& env, const model::TriggerEvent& event,
                                    const std::string& dir, model::IncidentMeta meta) {
  auto clock = env.clock;
  if (!clock)
    clock = [] {
      return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  const double start = clock();

  config::Config fallback;
  if (!env.cfg) config::ApplyDefaults(fallback);
  const config::Config& cfg = env.cfg ? *env.cfg : fallback;
  const config::Collection& cc = cfg.Collection;
  const std::string procRoot = env.procRoot;

  auto resolveService = env.resolveService;
  if (!resolveService)
    resolveService = [&cfg, procRoot](int64_t pid) {
      return cfg.ResolveService(procfs::readComm(pid, procRoot),
                                procfs::readCmdline(pid, procRoot));
    };
  auto store = env.writeMeta;
  if (!store)
    store = [](const std::string& d, const model::IncidentMeta& m) {
      if (Err e = writeMeta(d, m)) logging::Warnf("write meta.jsonl failed: %s", *e);
    };
  const Collectors col = withDefaults(env.collectors, procRoot, env.flameGraphDir);

  std::vector<int64_t> suspects = event.SuspectPIDs;
  if (cc.MaxSuspectPids >= 0 && suspects.size() > static_cast<size_t>(cc.MaxSuspectPids))
    suspects.resize(static_cast<size_t>(cc.MaxSuspectPids));

  const bool degraded = event.SystemMem >= kCriticalMemPercent;
  meta.Degraded = degraded;
  if (degraded)
    logging::Warnf(
        "memory critical (sys_mem=%.1f%% >= %.0f%%), degraded mode: skip perf/py-spy/pprof",
        event.SystemMem, kCriticalMemPercent);

  std::map<int64_t, collector::LangResult> langs;
  for (int64_t pid : suspects) {
    collector::LangResult lr;
    try {
      lr = col.detectLang(pid, cfg.GoPprofTargets);
    } catch (const std::exception& e) {
      logging::Warnf("detect language of %d failed: %s", pid, std::string(e.what()));
      lr = {"native", ""};
    }
    langs[pid] = lr;
    meta.SuspectLangs[std::to_string(pid)] = lr.lang;
    meta.SuspectServices[std::to_string(pid)] = resolveService(pid);
  }
  store(dir, meta);

  auto group = std::make_shared<TaskGroup>();
  startCollector(group, "system", [f = col.system, dir] { f(dir); });
  startCollector(group, "top", [f = col.top, dir, n = cc.TopNProcesses] { f(dir, n); });
  startCollector(group, "proc", [f = col.proc, dir, suspects] { f(dir, suspects); });
  startCollector(group, "net", [f = col.net, dir] { f(dir); });
  if (!degraded) startCollector(group, "io", [f = col.io, dir, suspects] { f(dir, suspects); });
  for (int64_t pid : suspects) {
    const collector::LangResult& lr = langs[pid];
    const std::string id = std::to_string(pid);
    logging::ProcInfof(pid, resolveService(pid), "collecting lang=%s", lr.lang);
    startCollector(group, "threads-" + id, [f = col.threads, dir, pid] { f(dir, pid); });
    if (degraded) {
      startCollector(group, "native-" + id, [f = col.native, dir, pid] { f(dir, pid); });
    } else if (lr.lang == "go") {
      startCollector(group, "go-" + id,
                     [f = col.go, dir, pid, url = lr.pprofURL, p = cc.PprofProfileSeconds,
                      q = cc.PerfRecordDuration] { f(dir, pid, url, p, q); });
    } else if (lr.lang == "python") {
      startCollector(group, "pydump-" + id, [f = col.pydump, dir, pid] { f(dir, pid); });
      startCollector(group, "pyflame-" + id,
                     [f = col.pyflame, dir, pid, s = cc.PySpyRecordDuration] { f(dir, pid, s); });
    } else {
      startCollector(group, "native-" + id, [f = col.native, dir, pid] { f(dir, pid); });
    }
  }

  if (!group->waitFor(std::chrono::seconds(std::max<int64_t>(0, cc.TotalTimeoutSec))))
    logging::Warnf("collection total timeout %ds exceeded", cc.TotalTimeoutSec);

  for (int64_t pid : suspects) {
    const std::string id = std::to_string(pid);
    std::string line;
    try {
      line = collector::Line(collector::ExtractHotspot(dir, pid, langs[pid].lang, event.Kind));
    } catch (const std::exception& e) {
      logging::Warnf("hotspot of %d failed: %s", pid, std::string(e.what()));
    }
    if (line.empty()) continue;
    meta.SuspectHotspots[id] = line;
    logging::ProcWarnf(pid, meta.SuspectServices[id], "%s", line);
  }

  const double elapsed = clock() - start;
  meta.ElapsedSec = base::round2(elapsed);
  meta.Status = "completed";
  store(dir, meta);
  logging::Infof("incident %s collected in %.1fs (degraded=%s)", baseName(dir), elapsed,
                 std::string(degraded ? "true" : "false"));
  return meta;
}

}  // namespace vesk::daemon
