/*
 * Builds the notification for fired metric alerts: a short title led by one alert, a Markdown list
 * for robots, the same list with only control-character escaping for mail, and a JSON webhook
 * body. firing renders the lead alert in a few words by rule name and falls back to its message
 * cut by shortName.
 */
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
  // One line per alert in the given order; escape is applied to the message only, while host and
  // severity are inserted as they are.
  std::string text = base::sprintf("## [vesk] 系统告警 · %s", host);
  for (const auto& a : alerts) text += base::sprintf("\n- [%s] %s", a.Severity, escape(a.Message));
  return text;
}

constexpr size_t kNameMax = 48;

// At most kNameMax bytes of a name, cut at a character boundary and marked "…",
// with control characters escaped.
std::string shortName(std::string_view s) {
  if (s.size() <= kNameMax) return base::escapeControl(s);
  size_t n = kNameMax;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return base::escapeControl(s.substr(0, n)) + "…";
}

// What one alert measured, in a few words: the rule's subject and its value.
std::string firing(const Alert& a) {
  using base::sprintf;
  // Only the part after the first colon of the key names the target; without a colon it is empty.
  size_t colon = a.Key.find(':');
  const std::string target =
      colon == std::string::npos ? "" : shortName(std::string_view(a.Key).substr(colon + 1));
  const std::string& r = a.Rule;
  const double v = a.Value;
  if (r == "oom_kill") return sprintf("OOM Killer %.0f 次", v);
  // cpu_idle, mem_available, disk_free and inode_free carry the free share, so 100 - v shows
  // usage: idle 15 shows 85%.
  if (r == "cpu_idle") return sprintf("CPU 使用率 %.0f%%", 100 - v);
  if (r == "cpu_iowait") return sprintf("CPU iowait %.0f%%", v);
  if (r == "core_busy") return sprintf("单核 %s 使用率 %.0f%%", target, v);
  if (r == "swap_sio") return "Swap 持续换入换出";
  if (r == "disk_await") return sprintf("磁盘 %s await %.0fms", target, v);
  if (r == "disk_util") return sprintf("磁盘 %s util %.0f%%", target, v);
  if (r == "mem_available") return sprintf("内存使用率 %.0f%%", 100 - v);
  if (r == "swap_used") return sprintf("Swap 使用率 %.0f%%", v);
  if (r == "disk_free") return sprintf("%s 磁盘使用率 %.0f%%", target, 100 - v);
  if (r == "inode_free") return sprintf("%s inode 使用率 %.0f%%", target, 100 - v);
  if (r == "load") return sprintf("Load1 %.2f", v);
  if (r == "zombie") return sprintf("僵尸进程 %.0f 个", v);
  if (r == "fd_usage") return sprintf("文件句柄使用率 %.0f%%", v);
  // An unknown rule shows its message, cut and escaped like a name.
  return shortName(a.Message);
}

}  // namespace

std::string metricAlertTitle(const std::string& host, const std::vector<Alert>& alerts) {
  if (alerts.empty()) return host + ": 系统告警";
  // The lead is the first critical alert, else the first alert.
  const Alert* lead = &alerts.front();
  for (const auto& a : alerts) {
    if (a.Severity == "critical") {
      lead = &a;
      break;
    }
  }
  std::string title = host + ": " + firing(*lead);
  // The count includes the lead alert: three alerts append " 等 3 条".
  if (alerts.size() > 1) title += base::sprintf(" 等 %d 条", static_cast<int64_t>(alerts.size()));
  return title;
}

std::string metricAlertText(const std::string& host, const std::vector<Alert>& alerts) {
  return alertText(host, alerts, base::escapeMarkdown);
}

std::string metricAlertSubject(const std::string& host, const std::vector<Alert>& alerts) {
  return "[vesk] " + metricAlertTitle(host, alerts);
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
  m.title = metricAlertTitle(host, alerts);
  m.markdown = metricAlertText(host, alerts);
  // Mail gets control-character escaping only, since plain text has no Markdown to protect.
  m.mail = notifier::Mail{metricAlertSubject(host, alerts),
                          alertText(host, alerts, base::escapeControl)};
  m.webhookJSON = metricWebhookBody(host, alerts);
  m.consolePath = "/#metrics";
  return m;
}

}  // namespace vesk::metrics
