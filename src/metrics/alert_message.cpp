#include "metrics/alert_message.h"

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"

namespace vesk::metrics {

namespace {

// Messages name mount points, devices and interfaces, which need not be the
// operator's: they go through escape (Markdown for the robots, control characters
// only for the plain-text mail).
std::string alertText(const std::string& host, const std::vector<Alert>& alerts,
                      std::string (*escape)(std::string_view)) {
  std::string text = base::sprintf("## [vesk] 系统告警 · %s", host);
  for (const auto& a : alerts) text += base::sprintf("\n- [%s] %s", a.Severity, escape(a.Message));
  return text;
}

}  // namespace

std::string metricAlertText(const std::string& host, const std::vector<Alert>& alerts) {
  return alertText(host, alerts, base::escapeMarkdown);
}

std::string metricAlertSubject(const std::string& host, const std::vector<Alert>& alerts) {
  std::string level = "warning";
  for (const auto& a : alerts) {
    if (a.Severity == "critical") level = "critical";
  }
  return base::sprintf("[vesk] %s 系统告警(%s) %d 条", host, level,
                       static_cast<int64_t>(alerts.size()));
}

std::string metricWebhookBody(const std::string& host, const std::vector<Alert>& alerts) {
  json::Writer w;
  w.beginObject().key("alerts").beginArray();
  for (const auto& a : alerts) WriteJSON(w, a);
  w.endArray().field("host", host).endObject();
  return w.take();
}

notifier::Message metricAlertMessage(const std::string& host, const std::vector<Alert>& alerts) {
  notifier::Message m;
  m.source = notifier::Source::Metric;
  m.title = "vesk 告警";
  m.markdown = metricAlertText(host, alerts);
  m.mail = notifier::Mail{metricAlertSubject(host, alerts),
                          alertText(host, alerts, base::escapeControl)};
  m.webhookJSON = metricWebhookBody(host, alerts);
  return m;
}

}  // namespace vesk::metrics
