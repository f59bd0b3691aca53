#pragma once

// The sampling loop that turns triggers into incidents.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "base/stop.h"
#include "config/config.h"
#include "daemon/steps.h"
#include "model/model.h"
#include "sampler/sampler.h"

namespace vesk::daemon {

// Creates dir (the incidents directory) mode 0700, takes the group and other bits
// from it and from the incident directories in it (an earlier version made them
// 0755; each change is logged), and refuses it when another user could change it
// (base::checkOutputDir). For the entry, before the daemon starts.
Status PrepareIncidentsDir(const std::string& dir);

// The sampling loop: one tick per sampling.interval_sec asks the sampler for a
// trigger, applies the per-kind cooldown, turns an accepted trigger into an incident
// directory with its meta.jsonl and the incident steps, and runs the daily retention.
// A kind in its cooldown is passed over, so the next matching kind in the sampler's
// order gets the tick; at most one incident per tick. A cooldown logs its first
// suppression and, when it ends, how many ticks it suppressed.
//
// Run, TickOnce, handleTrigger, maybeCleanup, ResolveService and the sampler belong to
// the one thread that runs the loop; the incident steps run on it synchronously.
// Stop may be called from any thread, any number of times.
class Daemon {
 public:
  // Creates <log_dir>/incidents, mode 0700 (a failure shows up later, per trigger). The sampler
  // comes with its hooks and name cache attached; steps must outlive the daemon.
  // Unset members of clock take the real clock.
  Daemon(const config::Config& cfg, std::unique_ptr<sampler::Sampler> sampler, IncidentSteps& steps,
         base::Clock clock = {});

  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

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
  // The matched service, else the process name, else "unknown"; names come from the
  // sampler's name cache.
  std::string ResolveService(int64_t pid);
  // The daily retention at retention.cleanup_at (03:00 when that is not HH:MM), at
  // most once per local date.
  void maybeCleanup();

  const std::string& IncidentsDir() const { return incidentsDir_; }
  const std::string& Hostname() const { return hostname_; }
  sampler::Sampler& Sampler() { return *sampler_; }

 private:
  bool waitStopped(double seconds);
  // False while kind is in its cooldown (counted and, the first time, logged).
  bool admit(std::string_view kind, double now);
  // The summary line of every cooldown that has ended with suppressions.
  void endCooldowns(double now);

  struct Cooldown {
    double since = 0;        // mono time of the accepted trigger
    int64_t suppressed = 0;  // triggers passed over since
  };

  config::Config cfg_;
  std::string logDir_;
  std::string incidentsDir_;
  std::unique_ptr<sampler::Sampler> sampler_;
  IncidentSteps& steps_;
  base::Clock clock_;
  double cooldownSec_ = 0;
  std::map<std::string, Cooldown, std::less<>> cooldowns_;  // by kind
  std::string lastCleanup_;                                 // local date of the last cleanup
  std::string hostname_;
  int64_t ticks_ = 0;
  base::StopSignal stop_;
};

}  // namespace vesk::daemon
