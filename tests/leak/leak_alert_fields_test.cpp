// A leak notice as an Alertmanager alert.
#include <gtest/gtest.h>

#include "leak/detector.h"

namespace vesk::leak {
namespace {

TEST(LeakAlertFields, ServiceAndMetricOnTheNotice) {
  struct Case {
    const char* metric;
    const char* kind;
  } cases[] = {{"CPU", "cpu"}, {"内存", "mem"}};
  for (const auto& c : cases) {
    notifier::Message m = leakNotice("vm", "order-api", c.metric, 0.8, 0.93, 61.5, 1800000000.7);
    EXPECT_EQ(m.title, std::string("vm: order-api ") + c.metric + " 疑似泄漏 0.800%/分钟");
    ASSERT_TRUE(m.alert) << c.metric;
    ASSERT_EQ(m.alert->alerts.size(), 1u);
    const notifier::AlertItem& a = m.alert->alerts[0];
    EXPECT_EQ(a.alertname, "VeskLeak");
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.service, "order-api");
    EXPECT_EQ(a.severity, "warning");
    EXPECT_EQ(a.startsAt, 1800000000);
    EXPECT_EQ(a.description, "current=61.5% slope=0.800%/min r2=0.93");
    EXPECT_TRUE(a.instance.empty());  // the channel's host name
  }
}

}  // namespace
}  // namespace vesk::leak
