/*
 * Turns the metric engine's active alerts into Alertmanager items. update compares them with the
 * items it posted before, keyed by alert key: keys that disappeared or changed severity get a
 * resolved item, keys not yet posted get a new item, and keys whose last post is at least refresh_
 * seconds old are posted again. Every posted item ends valid_ seconds after its post.
 */
#include "metrics/alert_feed.h"

#include <algorithm>

#include "base/format.h"

namespace vesk::metrics {

namespace {

constexpr int64_t kMinRefreshSec = 60;
constexpr int64_t kValidRefreshes = 4;

// Alertmanager refuses an end before the start.
notifier::AlertItem resolved(notifier::AlertItem item, int64_t now) {
  // The end is one second in the past but never before the start: an alert started at now ends at
  // now, not now-1.
  item.endsAt = std::max(item.startsAt, now - 1);
  return item;
}

}  // namespace

notifier::AlertItem metricAlertItem(const std::string& host, const Alert& a) {
  notifier::AlertItem item;
  item.alertname = "VeskMetricAlert";
  item.instance = host;
  item.kind = a.Rule;
  item.severity = a.Severity;
  // The target is everything after the first colon of the key; a key without a colon leaves it
  // empty.
  if (size_t colon = a.Key.find(':'); colon != std::string::npos)
    item.target = a.Key.substr(colon + 1);
  item.summary = a.Message;
  item.description = base::sprintf("%s value=%.2f threshold=%.2f", a.Rule, a.Value, a.Threshold);
  item.startsAt = static_cast<int64_t>(a.Time);
  item.consolePath = "/#metrics";
  return item;
}

// A 10 s interval gives refresh 60 s and validity 240 s; a 120 s interval gives 120 s and 480 s.
AlertFeed::AlertFeed(std::chrono::seconds interval)
    : refresh_(std::max<int64_t>(interval.count(), kMinRefreshSec)),
      valid_(refresh_ * kValidRefreshes) {}

std::optional<notifier::Message> AlertFeed::update(const std::string& host,
                                                   const std::vector<Alert>& active, int64_t now) {
  std::vector<notifier::AlertItem> out;
  std::map<std::string, const Alert*> current;
  // If two active alerts share a key, the later one wins.
  for (const Alert& a : active) current[a.Key] = &a;

  for (auto it = posted_.begin(); it != posted_.end();) {
    if (current.count(it->first) == 0) {
      out.push_back(resolved(it->second.item, now));
      it = posted_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& [key, a] : current) {
    notifier::AlertItem item = metricAlertItem(host, *a);
    auto it = posted_.find(key);
    if (it != posted_.end() && it->second.item.severity != item.severity) {
      out.push_back(resolved(it->second.item, now));
      posted_.erase(it);
      it = posted_.end();
    }
    // A new post starts now, a refresh keeps the original start, and a post younger than refresh_
    // is skipped: posted at 1000 with refresh 60, it is sent again from 1060 on.
    if (it == posted_.end()) {
      item.startsAt = now;
    } else if (now - it->second.at < refresh_) {
      continue;
    } else {
      item.startsAt = it->second.item.startsAt;
    }
    item.endsAt = now + valid_;
    posted_[key] = Posted{item, now};
    out.push_back(std::move(item));
  }
  if (out.empty()) return std::nullopt;
  notifier::Message m;
  m.source = notifier::Source::Metric;
  m.title = "vesk 告警";
  m.alert = notifier::AlertFields{std::move(out)};
  return m;
}

}  // namespace vesk::metrics
