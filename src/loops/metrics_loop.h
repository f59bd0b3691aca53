#pragma once

// The metrics loop: collects system metrics on a ticker, evaluates the alert rules
// and hands fired alerts to the notification Send. Its task is its own thread.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/stop.h"
#include "base/worker.h"
#include "config/config.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "notifier/message.h"

namespace vesk::loops {

// Logs one warning line per fired alert and hands their message to send.
void sendMetricAlerts(const std::vector<metrics::Alert>& alerts, const notifier::Send& send);

// For tests: zero period takes metrics.interval_sec; a null clock is the system clock.
struct MetricsLoopOptions {
  std::chrono::milliseconds period{0};
  std::function<metrics::SystemClock::time_point()> clock;
};

// The running loop's task. Dropping the handle stops the task and waits for it.
class MetricsLoop {
 public:
  MetricsLoop() = default;
  MetricsLoop(MetricsLoop&&) = default;
  MetricsLoop& operator=(MetricsLoop&&) = default;
  // Waits until the task has ended (after the stop signal).
  void Wait();

 private:
  friend MetricsLoop startMetricsLoopWith(base::StopPtr, const config::Config&, metrics::Collector&,
                                          metrics::Engine&, notifier::Send, MetricsLoopOptions);
  std::unique_ptr<base::Worker> task_ = std::make_unique<base::Worker>();
};

// Starts the loop and returns at once: one priming collection, then one collection
// per metrics.interval_sec (never overlapping; ticks missed during a slow cycle are
// dropped), each evaluated and its fired alerts delivered when metrics.alert.enabled.
// The task ends at its next wait after root is stopped. The configuration is copied;
// the collector and the engine must outlive the task.
MetricsLoop startMetricsLoop(base::StopPtr root, const config::Config& cfg,
                             metrics::Collector& collector, metrics::Engine& engine,
                             notifier::Send send);
MetricsLoop startMetricsLoopWith(base::StopPtr root, const config::Config& cfg,
                                 metrics::Collector& collector, metrics::Engine& engine,
                                 notifier::Send send, MetricsLoopOptions options);

}  // namespace vesk::loops
