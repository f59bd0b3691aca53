/*
 * Runs the evidence collection of one incident. collectIncident trims the suspects, labels each
 * with language and service, and saves the record. It then starts one detached thread per task
 * through startCollector, which counts them in a shared TaskGroup. It waits on that group up to
 * the total timeout, extracts a hotspot per suspect from the files the tasks left, and saves the
 * record as completed. Real forwards each task to the evidence collectors and turns a failed write
 * into a warning.
 */
#include "daemon/collect.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "base/round.h"
#include "base/strings.h"
#include "command/runner.h"
#include "daemon/meta.h"
#include "evidence/files.h"
#include "evidence/host.h"
#include "evidence/hotspot.h"
#include "evidence/jvm.h"
#include "evidence/memory_map.h"
#include "evidence/pystacks.h"
#include "evidence/stacks.h"
#include "logging/logging.h"

namespace vesk::daemon {

namespace {

// Compared with >=, so 95.0 itself already means degraded mode.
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
    // Only the last task wakes the waiters; earlier ones just count down.
    if (--running_ == 0) cv_.notify_all();
  }
  // True when all tasks finished within the time.
  bool waitFor(std::chrono::milliseconds d) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate guards against spurious wakeups and returns true at once when nothing is
    // running.
    return cv_.wait_for(lk, d, [&] { return running_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int running_ = 0;
};

// Keeps any exception inside the task's thread: one escaping a std::thread function would call
// std::terminate and end the daemon.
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
  // Counted before the thread exists, so waitFor cannot see zero while a task has yet to start.
  group->add();
  try {
    // The thread holds its own copy of the group's shared_ptr, so the counter outlives
    // collectIncident when a task runs past the timeout.
    std::thread([group, name, fn = std::move(fn)] {
      runTask(name, fn);
      group->done();
    }).detach();
  } catch (const std::exception& e) {
    logging::Warnf("collector %s not started: %s", name, std::string(e.what()));
    // Thread creation failed, so this balances the add above; otherwise waitFor would always time
    // out.
    group->done();
  }
}

// An evidence file that could not be written is evidence lost: the operator is told.
void warnIfLost(const char* task, const Status& st) {
  if (!st.ok()) logging::Warnf("collector %s: %s", std::string(task), st.error());
}

// The real collectors. Holds only copies, so tasks may outlive any caller.
class Real final : public EvidenceTasks {
 public:
  Real(std::string procRoot, std::string flameGraphDir)
      : procRoot_(std::move(procRoot)), flameGraphDir_(std::move(flameGraphDir)) {}
  evidence::LangResult DetectLang(int64_t pid,
                                  const std::map<std::string, std::string>& targets) override {
    return evidence::DetectLang(pid, targets, procRoot_);
  }
  void System(const std::string& d) override { warnIfLost("system", evidence::CollectSystem(d)); }
  void Top(const std::string& d, int64_t n) override {
    warnIfLost("top", evidence::CollectTop(d, n));
  }
  void Proc(const std::string& d, const std::vector<int64_t>& p) override {
    warnIfLost("proc", evidence::CollectProc(d, p, procRoot_));
  }
  void Net(const std::string& d) override { warnIfLost("net", evidence::CollectNet(d)); }
  void IO(const std::string& d, const std::vector<int64_t>& p) override {
    warnIfLost("io", evidence::CollectIO(d, p));
  }
  void Threads(const std::string& d, int64_t pid) override {
    warnIfLost("threads", evidence::CollectThreads(d, pid));
  }
  void Native(const std::string& d, int64_t pid) override {
    warnIfLost("native", evidence::CollectNativeBT(d, pid));
  }
  void Samples(const std::string& d, int64_t pid, int64_t seconds) override {
    (void)evidence::CollectNativeSamples(d, pid, seconds);  // the summary file says what failed
  }
  void Java(const std::string& d, int64_t pid, int64_t seconds) override {
    warnIfLost("java", evidence::CollectJava(d, pid, seconds));
    // After the Java profile, which had the JVM write its perf map: JIT frames are named.
    Samples(d, pid, seconds);
  }
  void NodeSamples(const std::string& d, int64_t pid, int64_t seconds) override {
    (void)evidence::CollectNativeSamples(d, pid, seconds, "node");  // so does this one
  }
  void Go(const std::string& d, int64_t pid, const std::string& url, int64_t profileSec,
          int64_t perfSec) override {
    // Without a CPU profile from pprof, a Go binary's symbol table still names its
    // functions in stacks the daemon takes itself: they give the hotspot, whatever
    // perf drew (perf runs first; both stop the process).
    (void)evidence::CollectGo(d, pid, url, profileSec, perfSec, flameGraphDir_);  // files tell
    // Decided by the file alone: for pid 42 the pprof CPU profile is go-42-cpu.pb.gz, and its
    // absence, for whatever reason, brings the samples.
    if (!evidence::fileExists(d + "/go-" + std::to_string(pid) + "-cpu.pb.gz"))
      Samples(d, pid, perfSec);
  }
  // The stacks are read from the interpreter's memory; py-spy, when installed, is
  // the fallback for interpreters the reader does not know.
  void PyDump(const std::string& d, int64_t pid) override {
    std::string why;
    // Success ends here; otherwise why holds the reason, which goes into the unavailable note
    // below.
    if (evidence::DumpPyStacks(d, pid, &why)) return;
    if (command::look("py-spy")) {
      (void)evidence::CollectPyDump(d, pid);  // the dump file says what went wrong
      return;
    }
    (void)evidence::writeFile(  // nothing else to say it with
        d, "pyspy-dump-" + std::to_string(pid) + ".txt",
        "[unavailable] reading the Python stacks from memory failed: " + why +
            "; py-spy not installed\n");
  }
  void MemoryMap(const std::string& d, int64_t pid, int64_t seconds,
                 const std::string& url) override {
    // The heap profile comes first, at the start of the interval the memory map then spans.
    if (!url.empty()) (void)evidence::CollectHeapStart(d, pid, url, procRoot_);  // optional
    warnIfLost("mem", evidence::CollectMemoryMap(d, pid, seconds, procRoot_));
  }
  void PyFlame(const std::string& d, int64_t pid, int64_t s) override {
    std::string why;
    if (evidence::SamplePyStacks(d, pid, s, &why)) return;
    if (command::look("py-spy")) {
      (void)evidence::CollectPyFlame(d, pid, s);  // so does the flame graph's log
      return;
    }
    (void)evidence::writeFile(
        d, "pyspy-flame-" + std::to_string(pid) + ".log",
        "[unavailable] sampling the Python stacks failed: " + why + "; py-spy not installed\n");
  }

 private:
  const std::string procRoot_;
  const std::string flameGraphDir_;
};

std::string baseName(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  size_t slash = dir.rfind('/');
  // For "/a/b/" the trailing slash goes, giving "b"; "/" and a name without a slash come back
  // unchanged.
  return slash == std::string::npos || dir.size() == 1 ? dir : dir.substr(slash + 1);
}

}  // namespace

std::shared_ptr<EvidenceTasks> RealEvidence(const std::string& procRoot,
                                            const std::string& flameGraphDir) {
  return std::make_shared<Real>(procRoot, flameGraphDir);
}

// serviceOf is called only on this thread; the tasks receive copies of everything they use.
model::IncidentMeta collectIncident(const config::Config& cfg,
                                    const std::shared_ptr<EvidenceTasks>& tasks,
                                    const ServiceOf& serviceOf, const model::TriggerEvent& event,
                                    const std::string& dir, model::IncidentMeta meta,
                                    const base::Clock& clock) {
  const double start = clock.Mono();
  const config::Collection& cc = cfg.Collection;

  std::vector<int64_t> suspects = event.SuspectPIDs;
  // A negative limit keeps every suspect and 0 keeps none; with five suspects and a limit of 3,
  // the first three stay.
  if (cc.MaxSuspectPids >= 0 && suspects.size() > static_cast<size_t>(cc.MaxSuspectPids))
    suspects.resize(static_cast<size_t>(cc.MaxSuspectPids));

  const bool degraded = event.SystemMem >= kCriticalMemPercent;
  meta.Degraded = degraded;
  if (degraded)
    logging::Warnf(
        "memory critical (sys_mem=%.1f%% >= %.0f%%), degraded mode: skip perf/py-spy/pprof",
        event.SystemMem, kCriticalMemPercent);

  std::map<int64_t, evidence::LangResult> langs;
  for (int64_t pid : suspects) {
    evidence::LangResult lr;
    try {
      lr = tasks->DetectLang(pid, cfg.GoPprofTargets);
    } catch (const std::exception& e) {
      logging::Warnf("detect language of %d failed: %s", pid, std::string(e.what()));
      // A failed detection falls back to native with no pprof URL, so the suspect still gets
      // backtraces and samples.
      lr = {"native", ""};
    }
    langs[pid] = lr;
    meta.SuspectLangs[std::to_string(pid)] = lr.lang;
    meta.SuspectServices[std::to_string(pid)] = serviceOf(pid);
  }
  // Saved before any task starts, so the languages and services are on record even if collection
  // hangs.
  saveMeta(dir, meta);

  auto group = std::make_shared<TaskGroup>();
  // Each lambda copies tasks, dir and the other values, so no thread refers to this function's
  // locals after it returns.
  startCollector(group, "system", [tasks, dir] { tasks->System(dir); });
  startCollector(group, "top", [tasks, dir, n = cc.TopNProcesses] { tasks->Top(dir, n); });
  startCollector(group, "proc", [tasks, dir, suspects] { tasks->Proc(dir, suspects); });
  startCollector(group, "net", [tasks, dir] { tasks->Net(dir); });
  if (!degraded) startCollector(group, "io", [tasks, dir, suspects] { tasks->IO(dir, suspects); });
  for (int64_t pid : suspects) {
    // Every suspect was inserted into langs by the loop above, so this lookup never adds an entry.
    const evidence::LangResult& lr = langs[pid];
    const std::string id = std::to_string(pid);
    logging::ProcInfof(pid, serviceOf(pid), "collecting lang=%s", lr.lang);
    startCollector(group, "threads-" + id, [tasks, dir, pid] { tasks->Threads(dir, pid); });
    // Only kinds containing "mem" get the memory task; degraded mode gives it 0 seconds and no
    // URL, and only Go suspects get a URL.
    if (base::contains(event.Kind, "mem"))
      startCollector(group, "mem-" + id,
                     [tasks, dir, pid, s = degraded ? 0 : cc.PerfRecordDuration,
                      url = degraded || lr.lang != "go" ? "" : lr.pprofURL] {
                       tasks->MemoryMap(dir, pid, s, url);
                     });
    // Degraded mode takes backtraces alone, whatever the language.
    if (degraded) {
      startCollector(group, "native-" + id, [tasks, dir, pid] { tasks->Native(dir, pid); });
    } else if (lr.lang == "go") {
      startCollector(group, "go-" + id,
                     [tasks, dir, pid, url = lr.pprofURL, p = cc.PprofProfileSeconds,
                      q = cc.PerfRecordDuration] { tasks->Go(dir, pid, url, p, q); });
    } else if (lr.lang == "python") {
      startCollector(group, "pydump-" + id, [tasks, dir, pid] { tasks->PyDump(dir, pid); });
      startCollector(group, "pyflame-" + id, [tasks, dir, pid, s = cc.PySpyRecordDuration] {
        tasks->PyFlame(dir, pid, s);
      });
    } else if (lr.lang == "java") {
      startCollector(group, "java-" + id,
                     [tasks, dir, pid, s = cc.PerfRecordDuration] { tasks->Java(dir, pid, s); });
    } else if (lr.lang == "node") {
      startCollector(group, "node-" + id, [tasks, dir, pid, s = cc.PerfRecordDuration] {
        tasks->Native(dir, pid);
        tasks->NodeSamples(dir, pid, s);
      });
    } else {
      // One after the other: both stop the process with ptrace.
      startCollector(group, "native-" + id, [tasks, dir, pid, s = cc.PerfRecordDuration] {
        tasks->Native(dir, pid);
        tasks->Samples(dir, pid, s);
      });
    }
  }

  // A negative timeout becomes 0, which succeeds only if every task has already finished.
  if (!group->waitFor(std::chrono::seconds(std::max<int64_t>(0, cc.TotalTimeoutSec))))
    logging::Warnf("collection total timeout %ds exceeded", cc.TotalTimeoutSec);

  for (int64_t pid : suspects) {
    const std::string id = std::to_string(pid);
    std::string line;
    try {
      // Reads whatever files exist at this point, including ones a still-running task may be
      // writing.
      line = evidence::Line(evidence::ExtractHotspot(dir, pid, langs[pid].lang, event.Kind));
    } catch (const std::exception& e) {
      logging::Warnf("hotspot of %d failed: %s", pid, std::string(e.what()));
    }
    // A failed or empty extraction leaves the suspect without a hotspot in the record.
    if (line.empty()) continue;
    meta.SuspectHotspots[id] = line;
    logging::ProcWarnf(pid, meta.SuspectServices[id], "%s", line);
  }

  const double elapsed = clock.Mono() - start;
  // Monotonic time, so a wall-clock change during the capture does not distort elapsed_sec.
  meta.ElapsedSec = base::round2(elapsed);
  meta.Status = "completed";
  // The second save carries the hotspots, the elapsed time and the completed status.
  saveMeta(dir, meta);
  logging::Infof("incident %s collected in %.1fs (degraded=%s)", baseName(dir), elapsed,
                 std::string(degraded ? "true" : "false"));
  return meta;
}

}  // namespace vesk::daemon
