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

TEST(ThreatAlerts, EachFindingsTextIsBounded) {
  std::string longName = "x\n- [high|fake] " + std::string(5000, 'n');
  std::string longPath = "/tmp/" + std::string(250, 'p') + "路径路径";  // cut inside a character
  std::vector<std::string> reasons(20, std::string(3000, 'r'));
  std::string text = threatAlertText("h", {finding("file", 0, longName, longPath, reasons, 9)});
  std::vector<std::string> lines;
  for (size_t at = 0, nl; at <= text.size(); at = nl + 1) {
    nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
  }
  ASSERT_EQ(lines.size(), 1u + 1 + 8 + 1);  // heading, finding, 8 reasons, "more"
  EXPECT_EQ(lines[1].rfind("- [high|file] x - [high|fake] nnn", 0), 0u) << lines[1];
  EXPECT_LT(lines[1].size(), 700u);
  EXPECT_NE(lines[1].find("…  路径:/tmp/ppp"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "…");
  for (size_t i = 2; i < 10; ++i) EXPECT_LT(lines[i].size(), 300u);
  EXPECT_EQ(lines[10], "    · (另有 12 条)");
  EXPECT_LT(text.size(), 4096u);
}

}  // namespace
}  // namespace vesk::threat
