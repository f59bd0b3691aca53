// The Alertmanager channel: the v2 request body, its times, and delivery to the
// first member of a cluster that accepts.
#include "notifier/alertmanager.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/ports.h"
#include "support/robot_receiver.h"

namespace vesk::notifier {
namespace {

using nlohmann::json;
using testing::RobotReceiver;

constexpr int64_t kNow = 1800000000;  // 2027-01-15T08:00:00Z

AlertItem incident() {
  AlertItem a;
  a.alertname = "VeskIncident";
  a.kind = "process_cpu";
  a.severity = "critical";
  a.service = "order-api";
  a.summary = "web-1 process_cpu: CPU 91.0% MEM 40.0%";
  a.description = "- [go] order-api PID 4242 cpu=88.0%";
  a.hotspot = "main.spin (main.go:12)";
  a.incident = "20270115-075900_process_cpu";
  a.startsAt = kNow - 60;
  a.consolePath = "/#incidents/20270115-075900_process_cpu";
  return a;
}

AlertmanagerSettings settings(std::vector<std::string> urls = {}) {
  AlertmanagerSettings s;
  s.urls = std::move(urls);
  s.instance = "web-1";
  s.hold = std::chrono::seconds(600);
  s.timeout = std::chrono::milliseconds(3000);
  return s;
}

TEST(AlertmanagerBody, LabelsAnnotationsTimesAndLink) {
  AlertmanagerSettings s = settings();
  s.publicURL = "https://vesk.web-1.example/";
  json body = json::parse(alertmanagerBody(AlertFields{{incident()}}, s, kNow));
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["labels"], json::parse(R"({"alertname":"VeskIncident","instance":"web-1",
      "kind":"process_cpu","service":"order-api","severity":"critical"})"));
  EXPECT_EQ(body[0]["annotations"]["hotspot"], "main.spin (main.go:12)");
  EXPECT_EQ(body[0]["annotations"]["incident"], "20270115-075900_process_cpu");
  EXPECT_EQ(body[0]["annotations"]["summary"], "web-1 process_cpu: CPU 91.0% MEM 40.0%");
  EXPECT_EQ(body[0]["startsAt"], "2027-01-15T07:59:00Z");
  EXPECT_EQ(body[0]["endsAt"], "2027-01-15T08:09:00Z");  // start + hold
  EXPECT_EQ(body[0]["generatorURL"],
            "https://vesk.web-1.example/#incidents/20270115-075900_process_cpu");

  // No public URL: no link. Empty labels and annotations are left out; an alert
  // naming its own instance keeps it.
  s.publicURL = "";
  AlertItem bare;
  bare.alertname = "VeskLeak";
  bare.instance = "db-2";
  bare.startsAt = kNow;
  body = json::parse(alertmanagerBody(AlertFields{{bare}}, s, kNow));
  EXPECT_FALSE(body[0].contains("generatorURL"));
  EXPECT_EQ(body[0]["labels"], json::parse(R"({"alertname":"VeskLeak","instance":"db-2"})"));
  EXPECT_EQ(body[0]["annotations"], json::object());
}

TEST(AlertmanagerBody, EndsAt) {
  struct Case {
    const char* name;
    int64_t startsAt, endsAt;
    std::string want;
  } cases[] = {
      {"start plus hold", kNow - 60, 0, "2027-01-15T08:09:00Z"},
      // Delivered after its hold (a receiver was down): still active for five minutes.
      {"late delivery", kNow - 3600, 0, "2027-01-15T08:05:00Z"},
      // An explicit end is kept, also one in the past (a resolved alert).
      {"resolved", kNow - 600, kNow - 1, "2027-01-15T07:59:59Z"},
      {"refreshed", kNow - 600, kNow + 240, "2027-01-15T08:04:00Z"},
  };
  for (const auto& c : cases) {
    AlertItem a = incident();
    a.startsAt = c.startsAt;
    a.endsAt = c.endsAt;
    json body = json::parse(alertmanagerBody(AlertFields{{a}}, settings(), kNow));
    EXPECT_EQ(body[0]["endsAt"], c.want) << c.name;
  }
}

TEST(AlertmanagerBody, DescriptionsAreBoundedAndFieldsRoundTrip) {
  AlertItem a = incident();
  a.description = std::string(3000, 'x') + "矿";
  a.endsAt = kNow + 5;
  json body = json::parse(alertmanagerBody(AlertFields{{a}}, settings(), kNow));
  std::string d = body[0]["annotations"]["description"];
  EXPECT_LE(d.size(), 2048u + 3);
  EXPECT_EQ(d.substr(d.size() - 3), "…");

  vesk::json::Writer w;
  writeAlertFields(w, AlertFields{{incident(), a}});
  auto back = readAlertFields(json::parse(w.str()));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->alerts.size(), 2u);
  vesk::json::Writer again;
  writeAlertFields(again, *back);
  EXPECT_EQ(again.str(), w.str());
  EXPECT_FALSE(readAlertFields(json::parse("{\"alerts\":[]}")));
  EXPECT_FALSE(readAlertFields(json::parse("[1]")));
}

TEST(SendAlertmanager, FirstMemberThatAcceptsTakesTheAlerts) {
  RobotReceiver down, up;
  down.answer("/api/v2/alerts", RobotReceiver::Reply::Status(503, "not ready"));
  up.answer("/am/api/v2/alerts", RobotReceiver::Reply::Status(200, ""));
  std::string refused =
      "http://user:pw-Secret@127.0.0.1:" + std::to_string(testing::unusedLoopbackPort());
  Message m;
  m.alert = AlertFields{{incident()}};

  Reply r = SendAlertmanager(m, settings({refused, down.url(""), up.url("/am/"), up.url("/x")}));
  ASSERT_TRUE(r.ok()) << textOf(r);
  ASSERT_EQ(down.requests().size(), 1u);
  ASSERT_EQ(up.requests().size(), 1u);  // the fourth member is not tried
  EXPECT_EQ(up.requests()[0].path, "/am/api/v2/alerts");
  EXPECT_EQ(up.requests()[0].headers["content-type"], "application/json");
  EXPECT_EQ(json::parse(up.requests()[0].body)[0]["labels"]["alertname"], "VeskIncident");

  // Every member failing: each reason, by position, without the login of a URL.
  r = SendAlertmanager(m, settings({refused, down.url("/api/v2/alerts")}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(textOf(r).find("alertmanager 1/2: "), 0u) << textOf(r);
  EXPECT_NE(textOf(r).find("; alertmanager 2/2: HTTP 503: not ready"), std::string::npos)
      << textOf(r);
  EXPECT_EQ(textOf(r).find("pw-Secret"), std::string::npos) << textOf(r);

  EXPECT_EQ(textOf(SendAlertmanager(m, settings())), "no alertmanager url");
  EXPECT_EQ(textOf(SendAlertmanager(Message{}, settings({up.url("")}))), "no alerts");
}

}  // namespace
}  // namespace vesk::notifier
