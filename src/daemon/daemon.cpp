/*
 * Runs the daemon's sampling loop. Run repeats TickOnce and waits out the rest of each interval on
 * a stop signal linked to the caller's context. A tick ends expired cooldowns, asks the sampler
 * for a trigger through the admit filter, and restarts the accepted kind's cooldown. It then
 * counts toward the heartbeat, builds the incident through the injected steps, and checks the
 * daily retention time. cooldowns_, ticks_ and lastCleanup_ carry state from one tick to the next.
 */
#include "daemon/daemon.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "base/fs.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "daemon/meta.h"
#include "logging/logging.h"
#include "telemetry/counters.h"

namespace vesk::daemon {

namespace {

// At a one-second interval the heartbeat comes about once a minute.
constexpr int64_t kHeartbeatTicks = 60;

// A decimal integer at the start of s, after leading blanks; nothing changes when s
// does not start with one.
void leadingInt(std::string_view s, int& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  size_t start = i;
  int64_t v = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9' && v < 1000000) v = v * 10 + (s[i++] - '0');
  if (i == start) return;
  out = static_cast<int>(neg ? -v : v);
}

// Runs one step of the loop; an exception is logged and the loop goes on.
template <class F>
void guarded(const char* what, F&& f) {
  // Every step of a tick runs under this guard, so one failure costs only that step and not the
  // loop.
  try {
    f();
  } catch (const std::exception& e) {
    logging::Errorf("%s failed: %s", what, std::string(e.what()));
  } catch (...) {
    logging::Errorf("%s failed: %s", what, std::string("unknown exception"));
  }
}

}  // namespace

Status PrepareIncidentsDir(const std::string& dir) {
  // Creation alone does not fix the mode of a directory that already exists, hence the tightening
  // below.
  if (Status err = base::mkdirAll(dir, base::kPrivateDir); !err.ok()) return err;
  if (base::tightenDir(dir, base::kPrivateDir))
    logging::Infof("incident directory %s made private (mode 0700)", dir);
  int64_t tightened = 0;
  // When the directory cannot be listed, the entries are left alone and the final check still
  // decides.
  if (auto names = base::listDir(dir)) {
    for (const auto& name : *names)
      tightened += base::tightenDir(base::joinPath(dir, name), base::kPrivateDir) ? 1 : 0;
  }
  if (tightened > 0)
    logging::Infof("%d earlier incident directories made private (mode 0700)", tightened);
  // The result of this check, not the tightening, decides whether the directory is accepted.
  return base::checkOutputDir(dir);
}

Daemon::Daemon(const config::Config& cfg, std::unique_ptr<sampler::Sampler> sampler,
               IncidentSteps& steps, base::Clock clock)
    : cfg_(cfg),
      logDir_(cfg.Paths.LogDir),
      incidentsDir_(base::joinPath(cfg.Paths.LogDir, "incidents")),
      sampler_(std::move(sampler)),
      steps_(steps),
      clock_(clock.orReal()) {
  // A failure here shows up with the first trigger.
  (void)base::mkdirAll(incidentsDir_, base::kPrivateDir);
  hostname_ = base::hostName();
  // Converted once so each admit compares doubles.
  cooldownSec_ = static_cast<double>(cfg_.CooldownSec);
}

void Daemon::Stop() { stop_.Stop(); }

bool Daemon::waitStopped(double seconds) { return clock_.Wait(stop_, seconds); }

void Daemon::Run(base::StopPtr ctx) {
  logging::Infof("vesk started, hostname=%s", hostname_);
  ticks_ = 0;
  // A cancelled context stops the daemon too, so one wait covers both.
  if (ctx) ctx->Link(&stop_);
  // Undoes the link on every return path, including the three returns below.
  struct Unlink {
    const base::StopPtr& ctx;
    base::StopSignal* stop;
    ~Unlink() {
      if (ctx) ctx->Unlink(stop);
    }
  } unlink{ctx, &stop_};
  const double interval =
      static_cast<double>(cfg_.Sampling.IntervalSec > 0 ? cfg_.Sampling.IntervalSec : 1);
  while (true) {
    if (ctx && ctx->Stopped()) {
      logging::Infof("vesk stopped (ctx)");
      return;
    }
    if (stop_.Stopped()) {
      logging::Infof("vesk stopped");
      return;
    }
    const double start = clock_.Mono();
    TickOnce();
    // The tick's own time is subtracted: with a 5 s interval and a 2.3 s capture, the wait is 2.7
    // s; a tick longer than the interval starts the next at once.
    const double rest = interval - (clock_.Mono() - start);
    if (rest > 0 && waitStopped(rest)) return;
  }
}

void Daemon::TickOnce() {
  std::optional<model::TriggerEvent> event;
  guarded("sampling", [&] {
    const double now = clock_.Mono();
    // Ends cooldowns first, so a summary is logged before an accepted trigger resets its counter.
    endCooldowns(now);
    event = sampler_->SampleOnce([&](std::string_view kind) { return admit(kind, now); });
    // The accepted kind's cooldown restarts from this tick's time with no suppressions.
    if (event) cooldowns_[event->Kind] = Cooldown{now, 0};
  });

  if (++ticks_ >= kHeartbeatTicks) {
    logging::Infof("heartbeat sys sample ok, tracked procs=%d", sampler_->TrackedProcs());
    ticks_ = 0;
  }

  if (event) handleTrigger(*event);

  maybeCleanup();
}

// A kind never accepted passes. With a 300 s cooldown accepted at 1000, a trigger at 1120 is
// suppressed and, if it is the first one, logged with 180s left.
bool Daemon::admit(std::string_view kind, double now) {
  auto it = cooldowns_.find(kind);
  if (it == cooldowns_.end()) return true;
  Cooldown& c = it->second;
  const double since = now - c.since;
  if (since >= cooldownSec_) return true;
  telemetry::Add(telemetry::kSuppressed, {{"kind", std::string(kind)}});
  if (c.suppressed++ == 0)
    logging::Infof("trigger %s suppressed by cooldown (%.0fs left)", std::string(kind),
                   cooldownSec_ - since);
  return false;
}

void Daemon::endCooldowns(double now) {
  for (auto& [kind, c] : cooldowns_) {
    // Once logged the count goes back to 0, so each cooldown is summarized only once.
    if (c.suppressed == 0 || now - c.since < cooldownSec_) continue;
    logging::Infof("%d triggers of kind %s suppressed during the cooldown", c.suppressed, kind);
    c.suppressed = 0;
  }
}

void Daemon::handleTrigger(const model::TriggerEvent& event) {
  // The directory name joins the trigger's whole second with the kind.
  const auto second = static_cast<std::time_t>(std::floor(event.Timestamp));
  const std::string dir =
      base::joinPath(incidentsDir_, base::compactStamp(second) + "-" + event.Kind);

  if (!event.SuspectPIDs.empty()) {
    const int64_t first = event.SuspectPIDs.front();
    logging::ProcWarnf(first, ResolveService(first),
                       "TRIGGER %s sys_cpu=%.1f sys_mem=%.1f suspects=%s", event.Kind,
                       event.SystemCPU, event.SystemMem, base::vlist(event.SuspectPIDs));
  } else {
    logging::Warnf("TRIGGER %s sys_cpu=%.1f sys_mem=%.1f (no suspect)", event.Kind, event.SystemCPU,
                   event.SystemMem);
  }

  // Without the directory no step runs, and the failure is counted under the kind.
  if (Status err = base::mkdirAll(dir, base::kPrivateDir); !err.ok()) {
    logging::Errorf("mkdir incident dir failed: %s", err.error());
    telemetry::Add(telemetry::kCaptureFailed, {{"kind", event.Kind}});
    return;
  }

  model::IncidentMeta meta = seedMeta(event, dir);
  // Each step is guarded on its own: if Collect throws, meta stays as seeded and Alert and Push
  // still run.
  guarded("incident collection", [&] { meta = steps_.Collect(event, dir, meta); });
  guarded("incident alerts", [&] { steps_.Alert(event, dir, meta); });
  guarded("incident copy", [&] { steps_.Push(dir); });
  base::releaseFreeHeap();
}

model::IncidentMeta Daemon::seedMeta(const model::TriggerEvent& event, const std::string& dir) {
  model::IncidentMeta meta;
  meta.Kind = event.Kind;
  meta.Timestamp = event.Timestamp;
  meta.Datetime = base::isoLocal(static_cast<std::time_t>(std::floor(event.Timestamp)));
  meta.Hostname = hostname_;
  meta.SystemCPU = event.SystemCPU;
  meta.SystemMem = event.SystemMem;
  meta.SuspectPIDs = event.SuspectPIDs;
  for (int64_t pid : event.SuspectPIDs) {
    auto it = event.ProcessMetrics.find(pid);
    // A suspect without metrics still gets an entry, the default ProcMetric.
    meta.SuspectMetrics[base::itoa(pid)] =
        it == event.ProcessMetrics.end() ? model::ProcMetric{} : it->second;
  }
  meta.Status = "started";
  if (Status err = writeMeta(dir, meta); !err.ok()) {
    logging::Warnf("write meta.jsonl failed: %s", err.error());
    telemetry::Add(telemetry::kCaptureFailed, {{"kind", event.Kind}});
  }
  return meta;
}

std::string Daemon::ResolveService(int64_t pid) { return sampler_->Names().Service(cfg_, pid); }

void Daemon::maybeCleanup() {
  // Without a colon the default 03:00 stays; "4:30" gives 4 and 30, and "x:15" keeps hour 3 with
  // minute 15.
  int hour = 3, minute = 0;
  const std::string& at = cfg_.Retention.CleanupAt;
  if (size_t colon = at.find(':'); colon != std::string::npos) {
    leadingInt(std::string_view(at).substr(0, colon), hour);
    leadingInt(std::string_view(at).substr(colon + 1), minute);
  }

  const auto now = static_cast<std::time_t>(std::floor(clock_.Wall()));
  std::tm tm{};
  localtime_r(&now, &tm);
  const std::string today = base::dateText(now);
  // Runs only in the matching local minute, and at most once per date through lastCleanup_.
  if (tm.tm_hour != hour || tm.tm_min != minute || lastCleanup_ == today) return;

  const int64_t days = cfg_.Retention.Days;
  {
    std::vector<std::string> removed;
    guarded("retention", [&] { removed = steps_.CleanupIncidents(incidentsDir_, days); });
    logging::Infof("retention removed %d dirs", static_cast<int64_t>(removed.size()));
  }
  // The central walk runs only when aggregation is on and has a path.
  if (cfg_.Aggregate.Enabled && !cfg_.Aggregate.CentralPath.empty()) {
    int64_t n = 0;
    guarded("aggregated retention",
            [&] { n = steps_.CleanupCentral(cfg_.Aggregate.CentralPath, days); });
    logging::Infof("aggregated retention removed %d date dirs", n);
  }
  // Recorded even when a walk threw, since the guard swallowed it, so a failing walk is not
  // retried the same day.
  lastCleanup_ = today;
}

}  // namespace vesk::daemon
