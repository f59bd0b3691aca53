// Threat findings as Alertmanager alerts: one per finding, on the message.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/findings.h"
#include "threat/alert_message.h"

namespace vesk::threat {
namespace {

using testing::finding;

TEST(ThreatAlertFields, OneAlertPerFindingOnTheMessage) {
  std::vector<Finding> fs = {
      finding("process", 4242, "xmrig", "/tmp/xmrig", {"命中挖矿/木马特征名: xmrig", "r2"}, 8),
      finding("network", 77, "kworker\nfake", "", {"连接矿池端口 3333"}, 2),
  };
  fs[1].Reasons.resize(20, "more");
  notifier::Message m = threatAlertMessage("web-1", fs);
  ASSERT_TRUE(m.alert);
  const auto& as = m.alert->alerts;
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0].alertname, "VeskThreat");
  EXPECT_EQ(as[0].instance, "web-1");
  EXPECT_EQ(as[0].kind, "process");
  EXPECT_EQ(as[0].severity, "critical");
  EXPECT_EQ(as[0].target, "/tmp/xmrig");
  EXPECT_EQ(as[0].summary, "xmrig PID 4242 score=8");
  EXPECT_EQ(as[0].description, "命中挖矿/木马特征名: xmrig\nr2");
  EXPECT_EQ(as[0].startsAt, 1700000000);
  EXPECT_EQ(as[0].endsAt, 0);  // the channel holds it for the cooldown
  EXPECT_EQ(as[0].consolePath, "/#security");
  // Suspicious is a warning; without a path the name is the target, on one line
  // with its newline shown escaped.
  EXPECT_EQ(as[1].severity, "warning");
  EXPECT_EQ(as[1].target, "kworker\\nfake");
  EXPECT_EQ(as[1].summary, "kworker\\nfake PID 77 score=2");
  EXPECT_EQ(std::count(as[1].description.begin(), as[1].description.end(), '\n'), 7);
}

}  // namespace
}  // namespace vesk::threat
