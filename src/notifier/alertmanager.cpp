#include "notifier/alertmanager.h"

#include <algorithm>
#include <ctime>

#include "base/format.h"
#include "base/host.h"
#include "base/strings.h"
#include "notifier/notifier.h"
#include "notifier/split.h"
#include "telemetry/counters.h"

namespace vesk::notifier {

namespace {

// An alert delivered after its own end would be taken as resolved and never
// routed: it stays active at least this long after the post.
constexpr int64_t kLateDeliveryFloorSec = 300;
// Descriptions come from what users can place on the host (process and file names).
constexpr size_t kDescriptionMax = 2048;

constexpr const char* kAPIPath = "/api/v2/alerts";

std::string endpoint(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  size_t n = std::char_traits<char>::length(kAPIPath);
  if (url.size() >= n && url.compare(url.size() - n, n, kAPIPath) == 0) return url;
  return url + kAPIPath;
}

std::string bounded(const std::string& s, size_t max) {
  if (s.size() <= max) return s;
  return std::string(utf8Prefix(s, max)) + "…";
}

// The fields of one item, in the order they are written and read.
struct Field {
  const char* key;
  std::string AlertItem::*member;
};
constexpr Field kLabels[] = {
    {"alertname", &AlertItem::alertname}, {"instance", &AlertItem::instance},
    {"kind", &AlertItem::kind},           {"service", &AlertItem::service},
    {"severity", &AlertItem::severity},   {"target", &AlertItem::target},
};
constexpr Field kAnnotations[] = {
    {"description", &AlertItem::description},
    {"hotspot", &AlertItem::hotspot},
    {"incident", &AlertItem::incident},
    {"summary", &AlertItem::summary},
};

}  // namespace

std::string rfc3339UTC(int64_t t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

AlertmanagerSettings alertmanagerSettings(const config::Config& cfg) {
  AlertmanagerSettings s;
  for (const auto& u : cfg.Notify.Alertmanager.URLs)
    if (!u.empty()) s.urls.push_back(u);
  s.publicURL = cfg.Web.PublicURL;
  s.instance = base::hostName();
  s.hold = std::chrono::seconds(cfg.CooldownSec > 0 ? cfg.CooldownSec : 300);
  s.proxy = cfg.Notify.Proxy;
  return s;
}

std::string alertmanagerBody(const AlertFields& f, const AlertmanagerSettings& s, int64_t now) {
  std::string base = s.publicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  json::Writer w;
  w.beginArray();
  for (const AlertItem& a : f.alerts) {
    AlertItem item = a;
    if (item.instance.empty()) item.instance = s.instance;
    item.description = bounded(item.description, kDescriptionMax);
    int64_t start = item.startsAt > 0 ? item.startsAt : now;
    int64_t ends = item.endsAt;
    if (ends == 0)
      ends = std::max(start + static_cast<int64_t>(s.hold.count()), now + kLateDeliveryFloorSec);
    w.beginObject().key("labels").beginObject();
    for (const Field& l : kLabels)
      if (!(item.*l.member).empty()) w.field(l.key, item.*l.member);
    w.endObject().key("annotations").beginObject();
    for (const Field& l : kAnnotations)
      if (!(item.*l.member).empty()) w.field(l.key, item.*l.member);
    w.endObject();
    w.field("startsAt", rfc3339UTC(start));
    w.field("endsAt", rfc3339UTC(ends));
    if (!base.empty())
      w.field("generatorURL", base + (a.consolePath.empty() ? "/" : a.consolePath));
    w.endObject();
  }
  w.endArray();
  return w.take();
}

namespace {

Reply sendUncounted(const Message& m, const AlertmanagerSettings& s) {
  if (!m.alert || m.alert->alerts.empty()) return Reply::Fail("no alerts");
  if (s.urls.empty()) return Reply::Fail("no alertmanager url");
  int64_t now = static_cast<int64_t>(std::time(nullptr));
  std::string body = alertmanagerBody(*m.alert, s, now);
  std::vector<std::string> reasons;
  for (size_t i = 0; i < s.urls.size(); ++i) {
    Reply r = postExpecting2xx(endpoint(s.urls[i]), body, s.timeout, PostOptions{s.proxy});
    if (r.ok()) return r;
    reasons.push_back(s.urls.size() == 1
                          ? r.error()
                          : base::sprintf("alertmanager %d/%d: %s", static_cast<int64_t>(i + 1),
                                          static_cast<int64_t>(s.urls.size()), r.error()));
  }
  return Reply::Fail(base::join(reasons, "; "));
}

}  // namespace

Reply SendAlertmanager(const Message& m, const AlertmanagerSettings& s) {
  Reply r = sendUncounted(m, s);
  telemetry::Add(r.ok() ? telemetry::kNotifySent : telemetry::kNotifyFailed,
                 {{"channel", "alertmanager"}});
  return r;
}

void writeAlertFields(json::Writer& w, const AlertFields& f) {
  w.beginArray();
  for (const AlertItem& a : f.alerts) {
    w.beginObject();
    for (const Field& l : kLabels) w.field(l.key, a.*l.member);
    for (const Field& l : kAnnotations) w.field(l.key, a.*l.member);
    w.field("startsAt", a.startsAt).field("endsAt", a.endsAt);
    w.field("consolePath", a.consolePath).endObject();
  }
  w.endArray();
}

std::optional<AlertFields> readAlertFields(const nlohmann::json& j) {
  if (!j.is_array()) return std::nullopt;
  AlertFields f;
  for (const auto& o : j) {
    if (!o.is_object()) return std::nullopt;
    AlertItem a;
    for (const Field& l : kLabels) a.*l.member = json::getString(o, l.key);
    for (const Field& l : kAnnotations) a.*l.member = json::getString(o, l.key);
    a.startsAt = json::getInt(o, "startsAt");
    a.endsAt = json::getInt(o, "endsAt");
    a.consolePath = json::getString(o, "consolePath");
    f.alerts.push_back(std::move(a));
  }
  return f;
}

}  // namespace vesk::notifier
