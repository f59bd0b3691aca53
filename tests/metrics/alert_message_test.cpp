// The metric alert message: its texts and the channels it is for.
#include "metrics/alert_message.h"

#include <gtest/gtest.h>

namespace vesk::metrics {
namespace {

const std::vector<Alert> kTwo = {
    {"disk_await:sda", "disk_await", "critical", "磁盘 sda await 150.0ms > 100ms", 150, 100,
     1700000000, true},
    {"load", "load", "warning", "Load1 3.10 高于 核数×1.2=2.40", 3.1, 2.4, 1700000000, true},
};

TEST(MetricAlerts, TextSubjectAndWebhookBody) {
  EXPECT_EQ(metricAlertText("web-1", kTwo),
            "## [vesk] 系统告警 · web-1\n"
            "- [critical] 磁盘 sda await 150.0ms &gt; 100ms\n"
            "- [warning] Load1 3.10 高于 核数×1.2=2.40");
  EXPECT_EQ(metricAlertSubject("web-1", kTwo), "[vesk] web-1 系统告警(critical) 2 条");
  EXPECT_EQ(metricAlertSubject("", {kTwo[1]}), "[vesk]  系统告警(warning) 1 条");
  EXPECT_EQ(metricWebhookBody("web-1", {kTwo[1]}),
            R"({"alerts":[{"key":"load","rule":"load","severity":"warning",)"
            R"("message":"Load1 3.10 高于 核数×1.2=2.40","value":3.1,"threshold":2.4,)"
            R"("time":1700000000,"active":true}],"host":"web-1"})");
}

TEST(MetricAlerts, MessageGoesToRobotsMailAndWebhook) {
  notifier::Message m = metricAlertMessage("web-1", kTwo);
  EXPECT_EQ(m.source, notifier::Source::Metric);
  EXPECT_EQ(m.title, "vesk 告警");
  EXPECT_EQ(m.markdown, metricAlertText("web-1", kTwo));
  ASSERT_TRUE(m.mail);
  EXPECT_EQ(m.mail->subject, metricAlertSubject("web-1", kTwo));
  // The mail is plain text: nothing escaped for Markdown.
  EXPECT_EQ(m.mail->body,
            "## [vesk] 系统告警 · web-1\n"
            "- [critical] 磁盘 sda await 150.0ms > 100ms\n"
            "- [warning] Load1 3.10 高于 核数×1.2=2.40");
  EXPECT_EQ(m.webhookJSON, metricWebhookBody("web-1", kTwo));
}

// A mount point or device name is anyone's who may mount or attach one: it shows
// as written and adds no line, tag or link.
TEST(MetricAlerts, NamesInMessagesShowAsWritten) {
  std::vector<Alert> alerts = {{"disk:/m", "disk_usage", "warning",
                                "磁盘 /mnt/<b>[x](http://e.test)\n- [critical] 伪造 使用率 91.0%",
                                91, 90, 1700000000, true}};
  EXPECT_EQ(metricAlertText("h", alerts),
            "## [vesk] 系统告警 · h\n- [warning] 磁盘 /mnt/&lt;b&gt;\\[x\\]\\(http://e.test\\)"
            "\\n\\- \\[critical\\] 伪造 使用率 91.0%");
  EXPECT_EQ(metricAlertMessage("h", alerts).mail->body,
            "## [vesk] 系统告警 · h\n- [warning] 磁盘 /mnt/<b>[x](http://e.test)\\n- [critical] "
            "伪造 使用率 91.0%");
}

}  // namespace
}  // namespace vesk::metrics
