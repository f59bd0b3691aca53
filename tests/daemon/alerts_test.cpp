// Incident alerts: repair.md, the alert text, robot posts and the e-mail, against a
// loopback robot receiver and a real SMTP server.
#include "daemon/alerts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "base/fs.h"
#include "logging/capture.h"
#include "notifier/dispatcher.h"
#include "repair/report.h"
#include "support/robot_receiver.h"
#include "support/smtp_fixture.h"
#include "support/temp_dir.h"

namespace vesk::daemon {
namespace {

using testing::RobotReceiver;
using namespace std::chrono_literals;

// Pins the time zone so the local time and date in the expected texts render the same on any
// machine. Setting TZ is followed by tzset because the C library reads TZ only when it initializes
// its zone data. The incident directory's last component is the incident name, which buildAlert
// reuses in the central path.
class AlertsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Asia/Shanghai", 1);
    ::tzset();
    dir_ = base::joinPath(root_.path(), "incidents/20240502-235959-system_cpu");
    ASSERT_TRUE(base::mkdirAll(dir_).ok());
  }

  // A system CPU incident at 23:59:59 local time with five suspects.
  static model::IncidentMeta incident() {
    model::IncidentMeta m;
    m.Kind = "system_cpu";
    m.Timestamp = 1714665599.5;  // 2024-05-02 23:59:59.5 +0800
    m.Datetime = "2024-05-02T23:59:59";
    m.Hostname = "web-1";
    m.SystemCPU = 96.25;
    m.SystemMem = 41.04;
    // There are five suspects but data for only two. The alert lists the first three, and the
    // third shows ?, an empty service and 0.0 percentages.
    m.SuspectPIDs = {101, 102, 103, 104, 105};
    m.SuspectMetrics = {{"101", {45.06, 3.2, 180}}, {"102", {30, 1.25, 120}}};
    m.SuspectLangs = {{"101", "go"}, {"102", ""}};
    m.SuspectServices = {{"101", "api"}, {"102", "worker"}};
    m.SuspectHotspots = {{"101", "[cpu] main.spin (/src/a.go:7) 88.0%"}, {"102", ""}};
    return m;
  }

  testing::TempDir root_;
  std::string dir_;
};

TEST_F(AlertsTest, AlertTextWithRepairHintAndCentralPlace) {
  config::Config cfg;
  cfg.Aggregate.Enabled = true;  // no central host: the line is there all the same
  cfg.Aggregate.CentralPath = "/data/vesk";
  ASSERT_TRUE(base::writeFileWhole(base::joinPath(dir_, "repair.md"), "x").ok());
  EXPECT_EQ(buildAlert(cfg, incident(), dir_),
            "## [vesk] web-1 触发 system_cpu\n"
            "- 时间: 2024-05-02T23:59:59\n"
            "- 系统 CPU: 96.2%  内存: 41.0%\n"
            "- Top 嫌疑进程:\n"
            "  - [go] api PID 101 cpu=45.1% mem=3.2%\n"
            "    \\[cpu\\] main.spin \\(/src/a.go:7\\) 88.0%\n"
            "  - [?] worker PID 102 cpu=30.0% mem=1.2%\n"
            "  - [?]  PID 103 cpu=0.0% mem=0.0%\n"
            "- 本机现场目录: `" +
                dir_ +
                "`\n"
                "- 修复建议: 见现场目录 `repair.md`（或 Web 事件详情）\n"
                "- 汇聚目录: `/data/vesk/web-1/2024-05-02/20240502-235959-system_cpu`");

  // With no suspects, no repair.md and aggregation off, only the header, time, usage, the empty
  // suspect heading and the local directory remain.
  model::IncidentMeta none = incident();
  none.SuspectPIDs.clear();
  ::unlink(base::joinPath(dir_, "repair.md").c_str());
  cfg.Aggregate.Enabled = false;
  EXPECT_EQ(buildAlert(cfg, none, dir_),
            "## [vesk] web-1 触发 system_cpu\n- 时间: 2024-05-02T23:59:59\n"
            "- 系统 CPU: 96.2%  内存: 41.0%\n- Top 嫌疑进程:\n- 本机现场目录: `" +
                dir_ + "`");
}

// The service falls back to the process name and the hotspot names the suspect's own
// functions and files: a suspect chooses both, so both are escaped for Markdown.
TEST_F(AlertsTest, SuspectTextsShowAsWrittenAndAddNothing) {
  model::IncidentMeta m = incident();
  m.SuspectPIDs = {101};
  m.SuspectServices = {{"101", "<b>x</b>"}};
  // The hotspot carries a Markdown link, a newline starting a heading and an escape sequence. In
  // the alert these come out as escaped brackets and #, and as literal \n and \x1b text, so the
  // entry stays on one line. The service name is HTML-escaped instead.
  m.SuspectHotspots = {{"101", "[cpu] main.run [x](http://e.test)\n## forged\x1b[2J 9.0%"}};
  std::string alert = buildAlert(config::Config{}, m, dir_);
  EXPECT_NE(
      alert.find("\n  - [go] &lt;b&gt;x&lt;/b&gt; PID 101 cpu=45.1% mem=3.2%\n"
                 "    \\[cpu\\] main.run \\[x\\]\\(http://e.test\\)\\n\\#\\# forged\\x1b\\[2J "
                 "9.0%\n- 本机现场目录: "),
      std::string::npos)
      << alert;
}

TEST_F(AlertsTest, RepairFileCarriesLeakStatusesAndWriteFailuresAreLogged) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Services = {{"api", "comm", "api", {}}};
  cfg->Leak = {true, 30, 2, 0.5, 0.5, 0.5, false};
  leak::Detector det(cfg, nullptr);
  det.Observe("api", "", 10, 5, 0);
  det.Observe("api", "", 12, 5, 60);  // CPU +2 points a minute: leaking
  model::IncidentMeta m = incident();

  // buildRepair must return exactly what repair::BuildReport produces from the detector's
  // statuses, and it writes the same text to repair.md.
  std::string text = buildRepair(&det, m, dir_);
  EXPECT_EQ(text, repair::BuildReport(m, dir_, det.Statuses()));
  // The slope 2.000 is (12 - 10) points over 60 seconds, that is, one minute, printed with three
  // decimals.
  EXPECT_NE(text.find("- **趋势(CPU)**: 斜率 2.000%/分钟"), std::string::npos) << text;
  EXPECT_EQ(testing::readAll(base::joinPath(dir_, "repair.md")), text);
  struct stat st {};
  ASSERT_EQ(::stat(base::joinPath(dir_, "repair.md").c_str(), &st), 0);
  // Only the permission bits are compared: the report must be readable and writable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A null detector gives a report without trend lines.
  EXPECT_EQ(buildRepair(nullptr, m, dir_).find("趋势(CPU)"), std::string::npos);

  logging::Capture log;
  std::string gone = base::joinPath(root_.path(), "missing/dir");
  // With a missing directory the text is still returned and exactly one warning is logged. The
  // following buildAlert then omits the repair hint, because no file was written.
  EXPECT_EQ(buildRepair(&det, m, gone), repair::BuildReport(m, gone, det.Statuses()));
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].rfind("[W] write repair.md failed: ", 0), 0u) << log.lines()[0];
  config::Config plain;
  EXPECT_EQ(buildAlert(plain, m, gone).find("修复建议"), std::string::npos);
}

// Points both robot channels at the loopback receiver and turns e-mail on with 85 percent
// thresholds and two recipients. Individual tests switch parts off or set the SMTP port.
config::Config notifyConfig(const RobotReceiver& rx) {
  config::Config c;
  c.Notify.Enabled = true;
  c.Notify.Dingtalk = {true, rx.url("/ding?access_token=AT"), "RobotSecret-9"};
  c.Notify.Wecom = {true, rx.url("/wecom")};
  c.Notify.Email.Enabled = true;
  c.Notify.Email.CPUPercent = 85;
  c.Notify.Email.MemPercent = 85;
  c.Notify.Email.From = "vesk@example.com";
  c.Notify.Email.To = {"ops@example.com", "dev@example.com"};
  c.Notify.Email.SMTPHost = "127.0.0.1";
  return c;
}

// Every case must make emailDue false. Below both thresholds it logs the values and the
// thresholds, while a disabled notify or email switch returns false without a log line. A CPU of
// exactly 85 is due, so the comparison is inclusive.
TEST_F(AlertsTest, EmailThresholdsAndSwitches) {
  RobotReceiver rx;
  struct Case {
    const char* name;
    double cpu, mem;
    bool notifyOn, emailOn;
    std::string log;  // "" for no line
  } cases[] = {
      {"idle machine", 30, 50, true, true,
       "[I] email skipped: sys_cpu=30.0 sys_mem=50.0 below email thresholds (cpu>=85 or "
       "mem>=85)"},
      {"notify off", 99, 99, false, true, ""},
      {"email off", 99, 99, true, false, ""},
  };
  for (const auto& c : cases) {
    config::Config cfg = notifyConfig(rx);
    cfg.Notify.Enabled = c.notifyOn;
    cfg.Notify.Email.Enabled = c.emailOn;
    model::IncidentMeta m = incident();
    m.SystemCPU = c.cpu;
    m.SystemMem = c.mem;
    logging::Capture log;
    EXPECT_FALSE(emailDue(cfg, m)) << c.name;
    EXPECT_FALSE(incidentMessage(m, "alert", "repair", false).mail) << c.name;
    EXPECT_EQ(log.lines(),
              c.log.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.log})
        << c.name;
  }
  model::IncidentMeta busy = incident();
  busy.SystemCPU = 85;
  EXPECT_TRUE(emailDue(notifyConfig(rx), busy));
}

// One alertIncident call writes repair.md, posts to both robots, and sends one mail because memory
// reaches its threshold while CPU does not. The DingTalk receiver answers HTTP 200 with a nonzero
// errcode, which must still count as a failure. Drain waits for every queued send before the
// receiver and the SMTP server are inspected.
TEST_F(AlertsTest, RobotsAndMailGetTheIncidentInOrder) {
  RobotReceiver rx;
  rx.answer("/ding", RobotReceiver::Reply::Status(200, "{\"errcode\":310000,\"errmsg\":\"sign\"}"));
  testing::SmtpServer smtp({});
  // Skips rather than fails when the local SMTP server cannot start.
  if (!smtp.ok()) GTEST_SKIP() << smtp.error();
  config::Config cfg = notifyConfig(rx);
  cfg.Notify.Email.SMTPPort = smtp.port();
  cfg.Notify.Email.Username = "";  // a local relay without login
  cfg.Notify.Email.Password = "MailSecret-3";
  model::IncidentMeta m = incident();
  m.SystemCPU = 40;  // below the CPU threshold, memory reaches its own
  m.SystemMem = 90;

  logging::Capture log;
  {
    notifier::Dispatcher d(notifier::channelsFromConfig(cfg));
    alertIncident(cfg, nullptr, {}, dir_, m, d.sender());
    ASSERT_TRUE(d.Drain(60s));
  }

  std::string repairText = testing::readAll(base::joinPath(dir_, "repair.md"));
  EXPECT_EQ(repairText, repair::BuildReport(m, dir_, {}));
  std::string alert = buildAlert(cfg, m, dir_);
  EXPECT_NE(alert.find("- 修复建议: 见现场目录 `repair.md`"), std::string::npos);

  auto posts = rx.requests();
  ASSERT_EQ(posts.size(), 2u);
  // Each channel posts on its own thread: in path order for the checks.
  if (posts[0].path != "/ding") std::swap(posts[0], posts[1]);
  EXPECT_EQ(posts[0].path, "/ding");
  // The DingTalk URL gains a timestamp parameter after its access token.
  EXPECT_NE(posts[0].query.find("&timestamp="), std::string::npos);
  EXPECT_NE(posts[0].body.find("\"title\":\"vesk 触发\""), std::string::npos) << posts[0].body;
  EXPECT_NE(posts[0].body.find("## [vesk] web-1 触发 system_cpu\\n- 时间"), std::string::npos);
  EXPECT_EQ(posts[1].path, "/wecom");
  EXPECT_NE(posts[1].body.find("\"content\":\"## [vesk] web-1"), std::string::npos);

  auto mails = smtp.messages();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& data = mails[0].data;
  // The body follows the first blank line and is base64. Decoded, it is the alert, a rule of 40
  // '=' characters, and the repair text.
  size_t bodyAt = data.find("\r\n\r\n");
  ASSERT_NE(bodyAt, std::string::npos);
  EXPECT_EQ(testing::base64Decode(data.substr(bodyAt + 4)),
            alert + "\n\n" + std::string(40, '=') + "\n\n" + repairText);
  std::string subjectLine = data.substr(data.find("Subject: ") + 9);
  subjectLine = subjectLine.substr(0, subjectLine.find("\r\n"));
  // The subject is an encoded word. substr(10, size - 12) strips its 10-character prefix and
  // 2-character suffix before decoding, and the decoded subject shows the usage as whole
  // percentages.
  EXPECT_EQ(testing::base64Decode(subjectLine.substr(10, subjectLine.size() - 12)),
            "[vesk] web-1 system_cpu 报警 (CPU 40% / MEM 90%)");

  auto lines = log.lines();
  // Log lines come from several sender threads, so they are sorted before the exact comparison.
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "[I] email alert sent to ops@example.com,dev@example.com");
  EXPECT_EQ(lines[1], "[W] dingtalk failed: {\"errcode\":310000,\"errmsg\":\"sign\"}");
  // A robot's refusal is final: given up at once, not retried.
  EXPECT_EQ(lines[2].rfind("[W] notify gave up incident message ", 0), 0u) << lines[2];

  // A mail server that is gone: logged, and no secret in the line.
  logging::Capture failed;
  // Nothing is expected to listen on port 1, so the single attempt fails. A username is set, so
  // the password is in use while the lines below are checked for it.
  cfg.Notify.Email.SMTPPort = 1;
  cfg.Notify.Email.Username = "alert";
  cfg.Notify.Dingtalk.Enabled = cfg.Notify.Wecom.Enabled = false;
  {
    notifier::DispatcherOptions once;  // retries are the dispatcher's own tests
    once.retry.maxAttempts = 1;
    notifier::Dispatcher d(notifier::channelsFromConfig(cfg), once);
    d.Submit(incidentMessage(m, alert, repairText, true));
    ASSERT_TRUE(d.Drain(60s));
  }
  // Two lines are expected, and neither may contain the mail password. No line from the first run
  // may contain either secret.
  ASSERT_EQ(failed.lines().size(), 2u);
  EXPECT_EQ(failed.lines()[0].rfind("[W] email alert failed: ", 0), 0u) << failed.lines()[0];
  EXPECT_EQ(failed.lines()[1].find("MailSecret-3"), std::string::npos);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find("RobotSecret-9"), std::string::npos);
    EXPECT_EQ(l.find("MailSecret-3"), std::string::npos);
  }
  EXPECT_EQ(failed.lines()[0].find("MailSecret-3"), std::string::npos);
}

}  // namespace
}  // namespace vesk::daemon
