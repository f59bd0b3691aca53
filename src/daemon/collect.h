#pragma once

// Evidence collection of one incident: which tasks run for which suspect, how long
// they are waited for, and the hotspot of each suspect afterwards.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "evidence/paths.h"
#include "evidence/profilers.h"
#include "model/model.h"

namespace vesk::daemon {

// The evidence tasks that collectIncident starts, one thread each; RealEvidence runs
// the real collectors, tests implement the interface with fakes. Every method except
// DetectLang runs on its own thread, at the same time as the others, and may outlive
// collectIncident: an implementation must be thread-safe and is held by shared_ptr.
// What a task returns is not looked at; its files are.
class EvidenceTasks {
 public:
  virtual ~EvidenceTasks() = default;
  // Runs on the calling thread before any task starts.
  virtual evidence::LangResult DetectLang(int64_t pid,
                                          const std::map<std::string, std::string>& targets) = 0;
  virtual void System(const std::string& dir) = 0;
  virtual void Top(const std::string& dir, int64_t topN) = 0;
  virtual void Proc(const std::string& dir, const std::vector<int64_t>& pids) = 0;
  virtual void Net(const std::string& dir) = 0;
  virtual void IO(const std::string& dir, const std::vector<int64_t>& pids) = 0;
  virtual void Threads(const std::string& dir, int64_t pid) = 0;
  virtual void Native(const std::string& dir, int64_t pid) = 0;
  // Stack samples of a native process over seconds; runs on the Native task, after it.
  virtual void Samples(const std::string& dir, int64_t pid, int64_t seconds) = 0;
  // A JVM's Java profile through its attach listener, then its native stacks.
  virtual void Java(const std::string& dir, int64_t pid, int64_t seconds) {
    Samples(dir, pid, seconds);
  }
  // Stack samples of a node process, with its JavaScript frames named.
  virtual void NodeSamples(const std::string& dir, int64_t pid, int64_t seconds) {
    Samples(dir, pid, seconds);
  }
  // Go: pprof downloads, else perf and the daemon's own stack samples.
  virtual void Go(const std::string& dir, int64_t pid, const std::string& pprofURL,
                  int64_t profileSeconds, int64_t perfSeconds) = 0;
  virtual void PyDump(const std::string& dir, int64_t pid) = 0;
  virtual void PyFlame(const std::string& dir, int64_t pid, int64_t seconds) = 0;
  // Memory incidents: where the memory of pid sits, read twice, seconds apart; for Go
  // with a pprof URL also a heap profile at the start.
  virtual void MemoryMap(const std::string& dir, int64_t pid, int64_t seconds,
                         const std::string& pprofURL) {
    (void)dir, (void)pid, (void)seconds, (void)pprofURL;
  }
};

// The real collectors over procRoot, with the FlameGraph scripts from flameGraphDir.
std::shared_ptr<EvidenceTasks> RealEvidence(
    const std::string& procRoot = evidence::kProcRoot,
    const std::string& flameGraphDir = evidence::kFlameGraphDir);

// The service name of a pid, never empty.
using ServiceOf = std::function<std::string(int64_t pid)>;

// Fills the incident directory: labels the first collection.max_suspect_pids suspects
// with language and service, writes the record, runs every task on its own thread
// (degraded mode at system memory >= 95: no io task and no profilers or stack
// samples, native backtraces for every suspect), waits for them up to collection.total_timeout_sec
// (stragglers are neither waited for nor cancelled), extracts one hotspot per suspect
// and writes the record as completed. Returns the completed record. Never throws.
// clock.mono times elapsed_sec.
model::IncidentMeta collectIncident(const config::Config& cfg,
                                    const std::shared_ptr<EvidenceTasks>& tasks,
                                    const ServiceOf& serviceOf, const model::TriggerEvent& event,
                                    const std::string& dir, model::IncidentMeta meta,
                                    const base::Clock& clock = base::Clock::Real());

}  // namespace vesk::daemon
