#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/stop.h"
#include "config/config.h"
#include "daemon/pipeline.h"
#include "model/model.h"
#include "sampler/sampler.h"

namespace vesk::daemon {

using SysHook = sampler::SysHook;
using ProcHook = sampler::ProcHook;

// Time sources of the loop. An unset member takes the real clock.
struct Clock {
  // Seconds since the epoch: the local time of day and date of the daily cleanup.
  std::function<double()> wall;
  // Seconds on a steady clock: the cooldown and the length of a tick.
  std::function<double()> mono;
};

struct Options {
  std::string procRoot = "/proc";
  Clock clock;
  // Replaces the sampler built from the configuration (tests). The hooks are
  // attached to it all the same.
  std::unique_ptr<sampler::Sampler> sampler;
};

// The sampling loop: one tick per sampling.interval_sec asks the sampler for a
// trigger, applies the per-kind cooldown, turns an accepted trigger into an incident
// directory with its meta.jsonl and the pipeline steps, and runs the daily retention.
//
// Run, TickOnce, handleTrigger, maybeCleanup, ResolveService and the sampler belong to
// the one thread that runs the loop; the incident steps run on it synchronously.
// Stop may be called from any thread, any number of times.
class Daemon {
 public:
  // Creates <log_dir>/incidents (a failure shows up later, per trigger), builds the
  // sampler over /proc and attaches the two hooks to it.
  Daemon(const config::Config& cfg, SysHook sysHook, ProcHook procHook, Pipeline pipeline);
  Daemon(const config::Config& cfg, SysHook sysHook, ProcHook procHook, Pipeline pipeline,
         Options options);

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Replaces the incident steps; lets steps that need this daemon (ResolveService) be
  // bound after construction. Call before Run.
  void SetPipeline(Pipeline pipeline);

  // Ticks until Stop is called or ctx (may be null) is stopped. A stop is seen at the
  // start of a tick and during the wait between ticks (at once for Stop, within
  // 0.1 s for ctx); a capture in progress finishes first.
  void Run(base::StopPtr ctx);
  void Stop();

  // One tick without the wait: sample, heartbeat, cooldown, incident, cleanup.
  void TickOnce();

  // The incident pipeline of one accepted trigger.
  void handleTrigger(const model::TriggerEvent& event);
  // The first record (status started), written to <dir>/meta.jsonl.
  model::IncidentMeta seedMeta(const model::TriggerEvent& event, const std::string& dir);
  // Replaces <dir>/meta.jsonl; a failure is logged and the previous record stays.
  static void WriteMeta(const std::string& dir, const model::IncidentMeta& meta);
  // The matched service, else the process name, else "unknown"; names come from the
  // sampler's caches.
  std::string ResolveService(int64_t pid);
  // The daily retention at retention.cleanup_at (03:00 when that is not HH:MM), at
  // most once per local date.
  void maybeCleanup();

  const std::string& IncidentsDir() const { return incidentsDir_; }
  const std::string& Hostname() const { return hostname_; }
  sampler::Sampler& Sampler() { return *sampler_; }

 private:
  bool waitStopped(double seconds);
  double wallNow() const;
  double monoNow() const;

  config::Config cfg_;
  std::string logDir_;
  std::string incidentsDir_;
  std::unique_ptr<sampler::Sampler> sampler_;
  Pipeline pipeline_;
  Clock clock_;
  double cooldownSec_ = 0;
  std::map<std::string, double> lastTrigger_;  // kind -> mono time of acceptance
  std::string lastCleanup_;                    // local date of the last cleanup
  std::string hostname_;
  int64_t ticks_ = 0;
  base::StopSignal stop_;
};

}  // namespace vesk::daemon
