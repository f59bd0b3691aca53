#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "collector/paths.h"
#include "collector/profilers.h"
#include "config/config.h"
#include "model/model.h"

namespace vesk::daemon {

// The evidence collectors that collectIncident starts, one task each. A member left
// unset takes the real collector; tests put fakes in. Their results are not looked at.
// They run on their own threads and may outlive collectIncident, so whatever they
// capture must stay valid on its own (copies or shared_ptr).
struct Collectors {
  std::function<void(const std::string& dir)> system;
  std::function<void(const std::string& dir, int64_t topN)> top;
  std::function<void(const std::string& dir, const std::vector<int64_t>& pids)> proc;
  std::function<void(const std::string& dir)> net;
  std::function<void(const std::string& dir, const std::vector<int64_t>& pids)> io;
  std::function<void(const std::string& dir, int64_t pid)> threads;
  std::function<void(const std::string& dir, int64_t pid)> native;
  std::function<void(const std::string& dir, int64_t pid, const std::string& pprofURL,
                     int64_t profileSeconds, int64_t perfSeconds)>
      go;
  std::function<void(const std::string& dir, int64_t pid)> pydump;
  std::function<void(const std::string& dir, int64_t pid, int64_t seconds)> pyflame;
  // Runs on the calling thread before any task starts.
  std::function<collector::LangResult(int64_t pid,
                                      const std::map<std::string, std::string>& targets)>
      detectLang;
};

// What collectIncident needs from the daemon. cfg must outlive the call.
struct CollectEnv {
  const config::Config* cfg = nullptr;
  // The service name of a pid, never empty. Unset: cfg->ResolveService of the
  // process's name and command line.
  std::function<std::string(int64_t pid)> resolveService;
  // Replaces meta.jsonl. Unset: daemon::writeMeta, failures logged.
  std::function<void(const std::string& dir, const model::IncidentMeta& meta)> writeMeta;
  Collectors collectors;
  // Seconds on a monotonic scale, for elapsed_sec. Unset: the steady clock.
  std::function<double()> clock;
  std::string procRoot = collector::kProcRoot;
  std::string flameGraphDir = collector::kFlameGraphDir;
};

// Fills the incident directory: labels the first collection.max_suspect_pids suspects
// with language and service, writes the record, runs every collector on its own task
// (degraded mode at system memory >= 95: no io task and no profilers, native
// backtraces for every suspect), waits for them up to collection.total_timeout_sec
// (stragglers are neither waited for nor cancelled), extracts one hotspot per suspect
// and writes the record as completed. Returns the completed record. Never throws.
model::IncidentMeta collectIncident(const CollectEnv& env, const model::TriggerEvent& event,
                                    const std::string& dir, model::IncidentMeta meta);

}  // namespace vesk::daemon
