/*
 * Runs the metrics loop on its own Worker thread. startMetricsLoopWith copies the configuration
 * and send into a shared LoopState that the task lambda keeps alive. The task does one priming
 * collection, then on each tick collects a snapshot, evaluates the engine and hands fired alerts
 * to sendMetricAlerts. When Alertmanager is configured, an AlertFeed local to the task also turns
 * the engine's active alerts into post or resolve messages through the same send. An exception in
 * one cycle is logged and the ticker goes on. The collector and engine are held by reference, so
 * they must outlive the task.
 */
#include "loops/metrics_loop.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "base/host.h"
#include "base/ticker.h"
#include "logging/logging.h"
#include "metrics/alert_feed.h"
#include "metrics/alert_message.h"

namespace vesk::loops {

namespace {

using Steady = std::chrono::steady_clock;

// Shared by the caller and the task lambda through shared_ptr, so the copied config and send stay
// valid while the task runs; collector and engine are only references.
struct LoopState {
  base::StopPtr stop;
  config::Config cfg;
  metrics::Collector& collector;
  metrics::Engine& engine;
  notifier::Send send;
  std::function<metrics::SystemClock::time_point()> clock;
};

// Whether the active alerts are fed to Alertmanager.
bool feedsAlertmanager(const config::Config& cfg) {
  // True only when notifications and the Alertmanager channel are both enabled and at least one
  // URL is non-empty; a list of empty URLs counts as not feeding.
  const config::Notify& n = cfg.Notify;
  if (!n.Enabled || !n.Alertmanager.Enabled) return false;
  for (const auto& u : n.Alertmanager.URLs)
    if (!u.empty()) return true;
  return false;
}

}  // namespace

void sendMetricAlerts(const std::vector<metrics::Alert>& alerts, const notifier::Send& send) {
  for (const auto& a : alerts) {
    logging::Warnf("metric alert [%s] %s (value=%.2f threshold=%.2f)", a.Severity, a.Message,
                   a.Value, a.Threshold);
  }
  // The alerts are logged even without a send; the message is built only when send is set.
  if (send) send(metrics::metricAlertMessage(base::hostName(), alerts));
}

void MetricsLoop::Wait() { task_->Join(); }

MetricsLoop startMetricsLoop(base::StopPtr root, const config::Config& cfg,
                             metrics::Collector& collector, metrics::Engine& engine,
                             notifier::Send send) {
  return startMetricsLoopWith(std::move(root), cfg, collector, engine, std::move(send), {});
}

MetricsLoop startMetricsLoopWith(base::StopPtr root, const config::Config& cfg,
                                 metrics::Collector& collector, metrics::Engine& engine,
                                 notifier::Send send, MetricsLoopOptions options) {
  auto st = std::make_shared<LoopState>(LoopState{std::move(root), cfg, collector, engine,
                                                  std::move(send), std::move(options.clock)});
  if (!st->clock) st->clock = [] { return metrics::SystemClock::now(); };
  // A non-positive interval_sec falls back to 10 s, and a positive options.period overrides it:
  // with 2000 ms the tick is 2 s, while the start log still reports intervalSec.
  int64_t intervalSec = st->cfg.Metrics.IntervalSec > 0 ? st->cfg.Metrics.IntervalSec : 10;
  std::chrono::milliseconds period =
      options.period.count() > 0 ? options.period : std::chrono::milliseconds(intervalSec * 1000);

  MetricsLoop loop;
  Status started = loop.task_->Start(
      [st, period, intervalSec](const base::StopSignal& stop) {
        // The feed lives on the task's stack, so only this thread touches its posted state; its
        // refresh is derived from the period in whole seconds.
        std::optional<metrics::AlertFeed> feed;
        if (feedsAlertmanager(st->cfg))
          feed.emplace(std::chrono::duration_cast<std::chrono::seconds>(period));
        // A failing priming collection is only logged; the loop still starts.
        try {
          st->collector.Collect();  // primes the counters; this snapshot is warming
        } catch (const std::exception& e) {
          logging::Errorf("metrics collection failed: %s", std::string(e.what()));
        }
        // Ticks are measured from after the priming collection, so the first regular cycle comes
        // one period later.
        Steady::time_point start = Steady::now();
        logging::Infof("metrics collector started, interval=%ds", intervalSec);
        base::runTicker(stop, period, start, [&] {
          try {
            metrics::SnapshotPtr snap = st->collector.Collect();
            // With alerting off the snapshot is still collected, so Latest and History stay
            // current; evaluation and the feed are skipped.
            if (!st->cfg.Metrics.Alert.Enabled) return;
            metrics::SystemClock::time_point now = st->clock();
            auto fired = st->engine.Evaluate(*snap, now);
            if (!fired.empty()) sendMetricAlerts(fired, st->send);
            // Runs on every tick after the fired alerts are sent, but yields a message only when
            // an alert starts, clears, changes severity or is due for refresh.
            if (feed && st->send) {
              int64_t nowSec =
                  std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
              if (auto m = feed->update(base::hostName(), st->engine.ActiveAlerts(), nowSec))
                st->send(std::move(*m));
            }
          } catch (const std::exception& e) {
            logging::Errorf("metrics cycle failed: %s", std::string(e.what()));
          }
        });
      },
      st->stop);
  // A start failure is only logged; the handle is returned either way.
  if (!started.ok()) logging::Errorf("metrics loop not started: %s", started.error());
  return loop;
}

}  // namespace vesk::loops
