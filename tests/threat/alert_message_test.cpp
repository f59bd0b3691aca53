// The threat alert message: its texts and the channels it is for.
#include "threat/alert_message.h"

#include <gtest/gtest.h>

#include "support/findings.h"

namespace vesk::threat {
namespace {

using testing::finding;

TEST(ThreatAlerts, TextBodyAndMessage) {
  std::vector<Finding> fs = {
      finding("process", 4242, "xmrig", "/tmp/xmrig", {"命中挖矿/木马特征名: xmrig", "r2"}, 8),
      finding("file", 0, "run.sh", "/tmp/run.sh", {"临时目录下的可执行文件"}, 2),
  };
  EXPECT_EQ(threatAlertText("web-1", fs),
            "## [vesk] 疑似恶意程序/挖矿 · web-1\n"
            "- [high|process] xmrig PID 4242  路径:/tmp/xmrig\n"
            "    · 命中挖矿/木马特征名: xmrig\n"
            "    · r2\n"
            "- [suspicious|file] run.sh  路径:/tmp/run.sh\n"
            "    · 临时目录下的可执行文件");
  EXPECT_EQ(threatAlertText("", {}), "## [vesk] 疑似恶意程序/挖矿 · ");
  EXPECT_EQ(threatWebhookBody("web-1", {fs[1]}),
            R"({"host":"web-1","threats":[{"type":"file","name":"run.sh","path":"/tmp/run.sh",)"
            R"("score":2,"severity":"suspicious","reasons":["临时目录下的可执行文件"],)"
            R"("time":1700000000}]})");

  notifier::Message m = threatAlertMessage("web-1", fs);
  EXPECT_EQ(m.source, notifier::Source::Threat);
  EXPECT_EQ(m.title, "vesk 告警");
  EXPECT_EQ(m.markdown, threatAlertText("web-1", fs));
  ASSERT_TRUE(m.mail);
  EXPECT_EQ(m.mail->subject, "[vesk] web-1 疑似恶意程序 2 项");
  EXPECT_EQ(m.mail->body, m.markdown);
  EXPECT_EQ(m.webhookJSON, threatWebhookBody("web-1", fs));
}

}  // namespace
}  // namespace vesk::threat
