// Alertmanager's view of the active metric alerts: started, refreshed before they
// expire, restarted on a change of severity, resolved when they clear.
#include "metrics/alert_feed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk::metrics {
namespace {

constexpr int64_t T = 1800000000;

Alert alert(const std::string& key, const std::string& rule, const std::string& severity,
            int64_t time) {
  Alert a;
  a.Key = key;
  a.Rule = rule;
  a.Severity = severity;
  a.Message = rule + " message";
  a.Value = 7.5;
  a.Threshold = 5;
  a.Time = static_cast<double>(time);
  return a;
}

// "kind/target/severity start..end" for each posted item, in posting order.
std::vector<std::string> posted(const std::optional<notifier::Message>& m) {
  std::vector<std::string> out;
  if (!m) return out;
  EXPECT_TRUE(m->markdown.empty());  // for Alertmanager only
  EXPECT_FALSE(m->mail);
  EXPECT_TRUE(m->webhookJSON.empty());
  for (const auto& a : m->alert->alerts) {
    EXPECT_EQ(a.alertname, "VeskMetricAlert");
    EXPECT_EQ(a.instance, "web-1");
    out.push_back(a.kind + "/" + a.target + "/" + a.severity + " " +
                  std::to_string(a.startsAt - T) + ".." + std::to_string(a.endsAt - T));
  }
  return out;
}

TEST(AlertFeed, StartsRefreshesRestartsAndResolves) {
  AlertFeed feed(std::chrono::seconds(10));
  ASSERT_EQ(feed.refreshSec(), 60);
  ASSERT_EQ(feed.validSec(), 240);
  struct Step {
    int64_t at;
    std::vector<Alert> active;
    std::vector<std::string> want;
  } steps[] = {
      {0, {}, {}},
      {10, {alert("load", "load", "warning", T + 10)}, {"load//warning 10..250"}},
      {20, {alert("load", "load", "warning", T + 20)}, {}},
      // A minute after its last post it is posted again, with its first start.
      {70, {alert("load", "load", "warning", T + 70)}, {"load//warning 10..310"}},
      {80,
       {alert("load", "load", "warning", T + 80),
        alert("disk_await:sda", "disk_await", "warning", T + 80)},
       {"disk_await/sda/warning 80..320"}},
      // Warning to critical: two alerts for Alertmanager, the old one ends.
      {90,
       {alert("load", "load", "warning", T + 90),
        alert("disk_await:sda", "disk_await", "critical", T + 90)},
       {"disk_await/sda/warning 80..89", "disk_await/sda/critical 90..330"}},
      // Cleared: resolved with an end just past.
      {100, {alert("disk_await:sda", "disk_await", "critical", T + 100)}, {"load//warning 10..99"}},
      {110, {}, {"disk_await/sda/critical 90..109"}},
      {120, {}, {}},
      // A condition that returns starts anew.
      {130, {alert("load", "load", "warning", T + 130)}, {"load//warning 130..370"}},
  };
  for (const auto& s : steps) {
    EXPECT_EQ(posted(feed.update("web-1", s.active, T + s.at)), s.want) << "at " << s.at;
  }
}

TEST(AlertFeed, SlowLoopsRefreshEveryTick) {
  AlertFeed feed(std::chrono::seconds(600));
  EXPECT_EQ(feed.refreshSec(), 600);
  EXPECT_EQ(feed.validSec(), 2400);
  std::vector<Alert> active = {alert("zombie", "zombie", "warning", T)};
  EXPECT_EQ(posted(feed.update("web-1", active, T)).size(), 1u);
  EXPECT_EQ(posted(feed.update("web-1", active, T + 600)),
            std::vector<std::string>{"zombie//warning 0..3000"});
}

TEST(AlertFeed, ItemOfOneAlert) {
  notifier::AlertItem a =
      metricAlertItem("web-1", alert("disk_free:/data/x:y", "disk_free", "warning", T));
  EXPECT_EQ(a.kind, "disk_free");
  EXPECT_EQ(a.target, "/data/x:y");  // everything after the first colon
  EXPECT_EQ(a.summary, "disk_free message");
  EXPECT_EQ(a.description, "disk_free value=7.50 threshold=5.00");
  EXPECT_EQ(a.startsAt, T);
  EXPECT_EQ(a.consolePath, "/#metrics");
}

}  // namespace
}  // namespace vesk::metrics
