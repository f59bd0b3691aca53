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
  EXPECT_EQ(m.title, "web-1: 疑似恶意程序 xmrig (PID 4242) 等 2 项");
  EXPECT_EQ(m.markdown, threatAlertText("web-1", fs));
  ASSERT_TRUE(m.mail);
  EXPECT_EQ(m.mail->subject, "[vesk] web-1: 疑似恶意程序 xmrig (PID 4242) 等 2 项");
  EXPECT_EQ(m.mail->body, m.markdown);
  EXPECT_EQ(m.webhookJSON, threatWebhookBody("web-1", fs));
}

// The title names the first high finding, else the first; a name is anyone's who
// can start a process or place a file: it stays one short line.
TEST(ThreatAlerts, TitleNamesWhatWasFound) {
  const Finding high = finding("process", 4242, "xmrig", "/tmp/xmrig", {"r"}, 8);
  const Finding file = finding("file", 0, "run.sh", "/tmp/run.sh", {"r"}, 2);
  const Finding unnamed = finding("persistence", 0, "", "/etc/ld.so.preload", {"r"}, 2);
  const Finding forged =
      finding("process", 7, "a\r\nBcc: x@e.test" + std::string(100, 'n'), "/tmp/a", {"r"}, 2);
  struct Case {
    std::vector<Finding> findings;
    std::string title;
  } cases[] = {
      {{high}, "vm: 疑似恶意程序 xmrig (PID 4242)"},
      {{file, high}, "vm: 疑似恶意程序 xmrig (PID 4242) 等 2 项"},
      {{file}, "vm: 疑似恶意程序 run.sh"},
      {{unnamed, file}, "vm: 疑似恶意程序 /etc/ld.so.preload 等 2 项"},
      {{forged}, "vm: 疑似恶意程序 a\\r\\nBcc: x@e.test" + std::string(32, 'n') + "… (PID 7)"},
  };
  for (const auto& c : cases) EXPECT_EQ(threatAlertTitle("vm", c.findings), c.title);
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
  EXPECT_EQ(lines[1].rfind("- [high|file] x\\n\\- \\[high\\|fake\\] nnn", 0), 0u) << lines[1];
  EXPECT_LT(lines[1].size(), 700u);
  EXPECT_NE(lines[1].find("…  路径:/tmp/ppp"), std::string::npos);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 3), "…");
  for (size_t i = 2; i < 10; ++i) EXPECT_LT(lines[i].size(), 300u);
  EXPECT_EQ(lines[10], "    · (另有 12 条)");
  EXPECT_LT(text.size(), 4096u);
}

// File and process names, link targets and reasons quoting file contents reach the
// robots' Markdown: they show as written, escaped once, and add no line, tag or link.
TEST(ThreatAlerts, OutsideTextShowsAsWrittenAndAddsNothing) {
  struct Case {
    std::string name, path, reason;
    std::string line, reasonLine;
  } cases[] = {
      {"<b>x</b>", "/tmp/<img src=x>", "存在 ld.so.preload 全局注入: /lib/[a](http://e.test)",
       "- [high|file] &lt;b&gt;x&lt;/b&gt;  路径:/tmp/&lt;img src=x&gt;",
       "    · 存在 ld.so.preload 全局注入: /lib/\\[a\\]\\(http://e.test\\)"},
      {"x\n## forged", "/tmp/a\r\n- [high|process] fake", "r\x1b[2J",
       "- [high|file] x\\n\\#\\# forged  路径:/tmp/a\\r\\n\\- \\[high\\|process\\] fake",
       "    · r\\x1b\\[2J"},
      {"my_miner*", "/tmp/a_b", "命中挖矿/木马特征名: my_miner",
       "- [high|file] my\\_miner\\*  路径:/tmp/a\\_b", "    · 命中挖矿/木马特征名: my\\_miner"},
  };
  for (const auto& c : cases) {
    std::string text = threatAlertText("h", {finding("file", 0, c.name, c.path, {c.reason}, 9)});
    EXPECT_EQ(text, "## [vesk] 疑似恶意程序/挖矿 · h\n" + c.line + "\n" + c.reasonLine);
  }
  // The mail is plain text: the same lines with control characters escaped only.
  notifier::Message m =
      threatAlertMessage("h", {finding("file", 0, "<b>x\n", "/tmp/a_b", {"r\x1b"}, 9)});
  EXPECT_EQ(m.mail->body,
            "## [vesk] 疑似恶意程序/挖矿 · h\n- [high|file] <b>x\\n  路径:/tmp/a_b\n    · r\\x1b");
}

}  // namespace
}  // namespace vesk::threat
