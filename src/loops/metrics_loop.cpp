#include "loops/metrics_loop.h"

#include <exception>
#include <memory>
#include <utility>

#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "logging/logging.h"
#include "loops/ticker.h"
#include "notifier/notifier.h"

namespace vesk::loops {

namespace {

using Steady = std::chrono::steady_clock;

notifier::EmailSettings emailSettings(const config::EmailNotify& e) {
  notifier::EmailSettings s;
  s.host = e.SMTPHost;
  s.port = e.SMTPPort;
  s.username = e.Username;
  s.password = e.Password;
  s.from = e.From;
  s.to = e.To;
  s.useTLS = e.UseTLS;
  return s;
}

struct LoopState {
  base::StopPtr stop;
  config::Config cfg;
  metrics::Collector& collector;
  metrics::Engine& engine;
  notifier::IMNotify notify;
  std::function<metrics::Clock::time_point()> clock;
};

}  // namespace

std::string metricAlertText(const std::string& host, const std::vector<metrics::Alert>& alerts) {
  std::string text = base::sprintf("## [vesk] 系统告警 · %s", host);
  for (const auto& a : alerts) text += base::sprintf("\n- [%s] %s", a.Severity, a.Message);
  return text;
}

std::string metricAlertSubject(const std::string& host, const std::vector<metrics::Alert>& alerts) {
  std::string level = "warning";
  for (const auto& a : alerts) {
    if (a.Severity == "critical") level = "critical";
  }
  return base::sprintf("[vesk] %s 系统告警(%s) %d 条", host, level,
                       static_cast<int64_t>(alerts.size()));
}

std::string metricWebhookBody(const std::string& host, const std::vector<metrics::Alert>& alerts) {
  json::Writer w;
  w.beginObject().key("alerts").beginArray();
  for (const auto& a : alerts) metrics::WriteJSON(w, a);
  w.endArray().field("host", host).endObject();
  return w.take();
}

void sendMetricAlerts(const config::Config& cfg, const std::vector<metrics::Alert>& alerts,
                      const notifier::IMNotify& notify) {
  std::string host = base::hostName();
  std::string text = metricAlertText(host, alerts);
  for (const auto& a : alerts) {
    logging::Warnf("metric alert [%s] %s (value=%.2f threshold=%.2f)", a.Severity, a.Message,
                   a.Value, a.Threshold);
  }
  if (notify) notify(text);
  if (cfg.Notify.Enabled && cfg.Notify.Email.Enabled) {
    Outcome r = notifier::SendEmail(metricAlertSubject(host, alerts), text,
                                    emailSettings(cfg.Notify.Email));
    if (!r.ok) logging::Warnf("metric email failed: %s", r.message);
  }
  if (!cfg.Metrics.Alert.Webhook.empty()) {
    Outcome r = notifier::SendWebhook(cfg.Metrics.Alert.Webhook, metricWebhookBody(host, alerts));
    if (!r.ok) logging::Warnf("metric webhook failed: %s", r.message);
  }
}

MetricsLoop& MetricsLoop::operator=(MetricsLoop&& other) noexcept {
  if (this != &other) {
    if (task_.joinable()) task_.detach();
    task_ = std::move(other.task_);
  }
  return *this;
}

MetricsLoop::~MetricsLoop() {
  if (task_.joinable()) task_.detach();
}

void MetricsLoop::Wait() {
  if (task_.joinable()) task_.join();
}

MetricsLoop startMetricsLoop(base::StopPtr root, const config::Config& cfg,
                             metrics::Collector& collector, metrics::Engine& engine,
                             notifier::IMNotify notify) {
  return startMetricsLoopWith(std::move(root), cfg, collector, engine, std::move(notify), {});
}

MetricsLoop startMetricsLoopWith(base::StopPtr root, const config::Config& cfg,
                                 metrics::Collector& collector, metrics::Engine& engine,
                                 notifier::IMNotify notify, MetricsLoopOptions options) {
  auto st = std::make_shared<LoopState>(LoopState{std::move(root), cfg, collector, engine,
                                                  std::move(notify), std::move(options.clock)});
  if (!st->clock) st->clock = [] { return metrics::Clock::now(); };
  int64_t intervalSec = st->cfg.Metrics.IntervalSec > 0 ? st->cfg.Metrics.IntervalSec : 10;
  std::chrono::milliseconds period =
      options.period.count() > 0 ? options.period : std::chrono::milliseconds(intervalSec * 1000);

  MetricsLoop loop;
  loop.task_ = std::thread([st, period, intervalSec] {
    try {
      st->collector.Collect();  // primes the counters; this snapshot is warming
    } catch (const std::exception& e) {
      logging::Errorf("metrics collection failed: %s", std::string(e.what()));
    }
    Steady::time_point start = Steady::now();
    logging::Infof("metrics collector started, interval=%ds", intervalSec);
    runTicker(*st->stop, period, start, [&] {
      try {
        metrics::SnapshotPtr snap = st->collector.Collect();
        if (!st->cfg.Metrics.Alert.Enabled) return;
        auto fired = st->engine.Evaluate(*snap, st->clock());
        if (!fired.empty()) sendMetricAlerts(st->cfg, fired, st->notify);
      } catch (const std::exception& e) {
        logging::Errorf("metrics cycle failed: %s", std::string(e.what()));
      }
    });
  });
  return loop;
}

}  // namespace vesk::loops
