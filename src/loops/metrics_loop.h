#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "config/config.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "notifier/im.h"

namespace vesk::loops {

// The Markdown alert text: a heading with the host, then one "- [severity] message"
// line per alert, in order; no trailing newline.
std::string metricAlertText(const std::string& host, const std::vector<metrics::Alert>& alerts);
// "[vesk] <host> 系统告警(<level>) <n> 条"; the level is critical when any alert is.
std::string metricAlertSubject(const std::string& host, const std::vector<metrics::Alert>& alerts);
// {"alerts":[...],"host":...}
std::string metricWebhookBody(const std::string& host, const std::vector<metrics::Alert>& alerts);

// Delivers one non-empty list of fired alerts: a warning log line per alert, the IM
// callback, e-mail (when notify.enabled and notify.email.enabled), then the
// metrics.alert.webhook URL (when set). Each channel is independent; failures are
// logged and not retried.
void sendMetricAlerts(const config::Config& cfg, const std::vector<metrics::Alert>& alerts,
                      const notifier::IMNotify& notify);

// For tests: zero period takes metrics.interval_sec; a null clock is the system clock.
struct MetricsLoopOptions {
  std::chrono::milliseconds period{0};
  std::function<metrics::Clock::time_point()> clock;
};

// The running loop's task. Dropping the handle leaves it running until the stop
// signal fires; Wait joins it (after the stop signal).
class MetricsLoop {
 public:
  MetricsLoop() = default;
  MetricsLoop(MetricsLoop&&) = default;
  MetricsLoop& operator=(MetricsLoop&& other) noexcept;
  ~MetricsLoop();
  void Wait();

 private:
  friend MetricsLoop startMetricsLoopWith(base::StopPtr, const config::Config&, metrics::Collector&,
                                          metrics::Engine&, notifier::IMNotify, MetricsLoopOptions);
  std::thread task_;
};

// Starts the loop and returns at once: one priming collection, then one collection
// per metrics.interval_sec (never overlapping; ticks missed during a slow cycle are
// dropped), each evaluated and its fired alerts delivered when metrics.alert.enabled.
// The task ends at its next wait after root is stopped. The configuration is copied;
// the collector and the engine must outlive the task.
MetricsLoop startMetricsLoop(base::StopPtr root, const config::Config& cfg,
                             metrics::Collector& collector, metrics::Engine& engine,
                             notifier::IMNotify notify);
MetricsLoop startMetricsLoopWith(base::StopPtr root, const config::Config& cfg,
                                 metrics::Collector& collector, metrics::Engine& engine,
                                 notifier::IMNotify notify, MetricsLoopOptions options);

}  // namespace vesk::loops
