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
  EXPECT_EQ(metricAlertSubject("web-1", kTwo), "[vesk] web-1: 磁盘 sda await 150ms 等 2 条");
  EXPECT_EQ(metricWebhookBody("web-1", {kTwo[1]}),
            R"({"alerts":[{"key":"load","rule":"load","severity":"warning",)"
            R"("message":"Load1 3.10 高于 核数×1.2=2.40","value":3.1,"threshold":2.4,)"
            R"("time":1700000000,"active":true}],"host":"web-1"})");
}

TEST(MetricAlerts, MessageGoesToRobotsMailAndWebhook) {
  notifier::Message m = metricAlertMessage("web-1", kTwo);
  EXPECT_EQ(m.source, notifier::Source::Metric);
  EXPECT_EQ(m.title, "web-1: 磁盘 sda await 150ms 等 2 条");
  EXPECT_EQ(m.consolePath, "/#metrics");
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

Alert alert(std::string key, std::string rule, double value, std::string severity = "warning") {
  return {std::move(key), std::move(rule), std::move(severity), "m", value, 0, 1700000000, true};
}

// The title names the host and what fired: the first critical alert, else the first.
TEST(MetricAlerts, TitleNamesWhatFired) {
  struct Case {
    std::vector<Alert> alerts;
    std::string title;
  } cases[] = {
      {{alert("mem_available", "mem_available", 8.2)}, "vm: 内存使用率 92%"},
      {{alert("cpu_idle", "cpu_idle", 3)}, "vm: CPU 使用率 97%"},
      {{alert("core_busy:cpu3", "core_busy", 99.5)}, "vm: 单核 cpu3 使用率 100%"},
      {{alert("disk_free:/data", "disk_free", 4.6)}, "vm: /data 磁盘使用率 95%"},
      {{alert("inode_free:/", "inode_free", 10)}, "vm: / inode 使用率 90%"},
      {{alert("load", "load", 7.456)}, "vm: Load1 7.46"},
      {{alert("oom", "oom_kill", 2, "critical")}, "vm: OOM Killer 2 次"},
      {{alert("swap_used", "swap_used", 81), alert("oom", "oom_kill", 1, "critical"),
        alert("zombie", "zombie", 12)},
       "vm: OOM Killer 1 次 等 3 条"},
      {{alert("fd_usage", "fd_usage", 91), alert("zombie", "zombie", 12)},
       "vm: 文件句柄使用率 91% 等 2 条"},
      {{alert("x", "some_new_rule", 1)}, "vm: m"},
      // A mount point is anyone's who may mount one: one line, cut.
      {{alert("disk_free:/mnt/a\nb" + std::string(100, 'c'), "disk_free", 1)},
       "vm: /mnt/a\\nb" + std::string(40, 'c') + "… 磁盘使用率 99%"},
  };
  for (const auto& c : cases) EXPECT_EQ(metricAlertTitle("vm", c.alerts), c.title);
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
