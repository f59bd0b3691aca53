/*
 * Tests the threat announcer and the threat loop on a fake /proc tree holding one miner.
 * ThreatAnnouncer::cycle scans at a given time, logs every finding and gives back the findings it
 * newly announced. Findings are keyed by findingKey, and they are sent as one message through the
 * submit callback. A finding counts as announced once that callback accepts the message.
 * startThreatLoopWith scans at once and then on each tick, with its own reload task for the
 * signature database. The tests watch the outcome through a WebhookSink, an SMTP fixture and
 * Capture logs.
 */
#include "loops/threat_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/host.h"
#include "base/json.h"
#include "logging/capture.h"
#include "notifier/dispatcher.h"
#include "notifier/notifier.h"
#include "support/findings.h"
#include "support/smtp_fixture.h"
#include "support/temp_dir.h"
#include "support/threat_fixtures.h"
#include "support/threat_webhook_sink.h"
#include "threat/alert_message.h"

namespace vesk::loops {
namespace {

using namespace std::chrono_literals;
using testing::FakeProcRoot;
using testing::finding;
using testing::TempDir;
using testing::WebhookSink;
using threat::Finding;

// The warning logged for the miner at each scan; counting it tells how many scans have run.
const std::string kMinerLog =
    "[W] threat [high] xmrig score=14 path=/tmp/.x/xmrig reasons=命中挖矿/木马特征名: xmrig; "
    "命令行含矿池协议/挖矿参数; 可执行文件位于可疑目录: /tmp/.x/xmrig; 可执行文件位于隐藏路径: "
    "/tmp/.x/xmrig";

// Waits for pred without a fixed sleep; false after the timeout.
template <class P>
bool eventually(P pred, std::chrono::milliseconds timeout = 10s) {
  // Uses the steady clock, so wall-clock changes cannot cut the wait short or stretch it; the
  // predicate is polled every 5ms.
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

size_t countLines(const logging::Capture& cap, const std::string& line) {
  size_t n = 0;
  // Counts exact matches only, so a line with extra text is not counted.
  for (const auto& l : cap.lines()) n += l == line;
  return n;
}

size_t countTargets(const WebhookSink& sink, const std::string& target) {
  size_t n = 0;
  // Counts requests per target path, so cases sharing one sink are kept apart.
  for (const auto& r : sink.requests()) n += r.target == target;
  return n;
}

// A fixture host: one persisting miner (pid 100) with two connections to pool
// ports, nothing else.
struct MinerHost {
  TempDir root;
  FakeProcRoot proc{root.file("proc")};
  MinerHost() {
    addMiner(100);
    // The socket inodes 5001 and 5002 in these TCP lines match the miner's socket:[5001] and
    // socket:[5002] descriptors. That match is what ties both connections to its pid.
    proc.setNet(testing::tcpHeader() +
                    testing::tcpLine(0, "0100007F:A000", "0100007F:0D05", "01", "5001") +
                    testing::tcpLine(1, "0100007F:A001", "0100007F:115C", "01", "5002"),
                "");
  }
  void addMiner(int64_t pid) const {
    // The stratum argument and the executable under the hidden /tmp/.x directory are what the
    // reasons in kMinerLog cite.
    proc.add({pid,
              "xmrig",
              {"/tmp/.x/xmrig", "-o", "stratum+tcp://p:3333", "--donate-level=1"},
              "/tmp/.x/xmrig",
              "/",
              {"socket:[5001]", "socket:[5002]"}});
  }
  threat::SystemPaths paths() const {
    threat::SystemPaths p;
    p.procRoot = root.file("proc");
    p.ldPreload = root.file("ld.so.preload");
    p.crontab = root.file("crontab");
    // No cron directories are scanned. The preload and crontab paths point into the temporary
    // root, where nothing is written.
    p.cronDirs = {};
    return p;
  }
};

config::Threat threatCfg() {
  config::Threat t;
  t.Enabled = true;
  t.IntervalSec = 300;
  t.MaxFileSizeKB = 512;
  t.MaxFilesPerDir = 2000;
  // A minimum score of 4 is well below the miner's score of 14, so it is always reported.
  t.MinScoreAlert = 4;
  t.Notify = true;
  t.SignatureDB.MaxScanSizeMB = 50;
  return t;
}

TEST(ThreatAlerts, FindingKey) {
  // Keys join kind, path, name and pid with '|'. A file finding has pid 0, and a process restarted
  // under another pid gets a new key.
  EXPECT_EQ(findingKey(finding("process", 4242, "xmrig", "/tmp/xmrig", {"r"}, 8)),
            "process|/tmp/xmrig|xmrig|4242");
  EXPECT_EQ(findingKey(finding("file", 0, "run.sh", "/tmp/run.sh", {"r"}, 2)),
            "file|/tmp/run.sh|run.sh|0");
}

// Delivery through the dispatcher on the real channels: a robot URL on the sink,
// e-mail to a real SMTP server, the webhook to the sink.
TEST(ThreatAnnouncer, AnnouncesEachFindingOnceThroughTheEnabledChannels) {
  testing::SmtpServer smtp({});
  if (!smtp.ok()) GTEST_SKIP() << "no SMTP server: " << smtp.error();
  WebhookSink sink;
  struct Case {
    const char* what;
    bool threatNotify, notifyEnabled, webhook;
    size_t im, mail, hook;
  } cases[] = {
      {"all channels", true, true, true, 1, 1, 1},
      {"threat.notify off", false, true, true, 0, 0, 0},
      {"no webhook URL", true, true, false, 1, 1, 0},
      {"notify.enabled off", true, false, true, 0, 0, 1},
  };
  size_t mailsBefore = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string ding = std::string("/ding-") + c.what;
    std::string hook = std::string("/hook-") + c.what;
    // Spaces become underscores in the per-case paths, so each case counts only its own requests
    // on the shared sink.
    for (char& ch : ding)
      if (ch == ' ') ch = '_';
    for (char& ch : hook)
      if (ch == ' ') ch = '_';
    MinerHost host;
    config::Config cfg;
    cfg.Threat = threatCfg();
    cfg.Threat.Notify = c.threatNotify;
    cfg.Notify.Enabled = c.notifyEnabled;
    cfg.Notify.Dingtalk.Enabled = true;
    cfg.Notify.Dingtalk.Webhook = sink.url(ding);
    cfg.Notify.Email.Enabled = true;
    cfg.Notify.Email.SMTPHost = "127.0.0.1";
    cfg.Notify.Email.SMTPPort = smtp.port();
    cfg.Notify.Email.From = "vesk@localhost";
    cfg.Notify.Email.To = {"ops@localhost"};
    if (c.webhook) cfg.Metrics.Alert.Webhook = sink.url(hook);
    threat::Scanner scanner(cfg.Threat, host.paths());
    notifier::Dispatcher d(notifier::channelsFromConfig(cfg));
    ThreatAnnouncer a(cfg, scanner, d.submitter());

    logging::Capture cap;
    // Process finding, then two connections of that process: one key between them.
    EXPECT_EQ(a.cycle(1700000000).size(), 2u);
    // The same findings 300 seconds later are already announced, so nothing new comes back.
    EXPECT_EQ(a.cycle(1700000300).size(), 0u);
    ASSERT_TRUE(d.Drain(60s));
    // Two findings count as announced in every case, even when no channel sends anything.
    EXPECT_EQ(a.announced(), 2u);
    EXPECT_EQ(countLines(cap, kMinerLog), 2u);  // logged at every scan, announced or not
    EXPECT_EQ(countTargets(sink, ding), c.im);
    EXPECT_EQ(countTargets(sink, hook), c.hook);
    // The SMTP server is shared, so only the mails added since the previous case are counted.
    EXPECT_EQ(smtp.messages().size() - mailsBefore, c.mail);
    mailsBefore = smtp.messages().size();

    // The same miner restarted under a new pid is a new finding.
    std::filesystem::remove_all(host.root.file("proc/100"));
    // Removing pid 100 and adding the same miner as pid 200 changes the keys, so the next scan
    // reports two fresh findings.
    host.addMiner(200);
    auto fresh = a.cycle(1700000600);
    ASSERT_EQ(fresh.size(), 2u);
    EXPECT_EQ(fresh[0].PID, 200);
    ASSERT_TRUE(d.Drain(60s));
    // Taken after draining, so the restarted miner's mail is not counted against the next case.
    mailsBefore = smtp.messages().size();
  }

  // What the channels received for one announcement.
  MinerHost host;
  config::Config cfg;
  cfg.Threat = threatCfg();
  cfg.Notify.Enabled = true;
  cfg.Notify.Email.Enabled = true;
  cfg.Notify.Email.SMTPHost = "127.0.0.1";
  cfg.Notify.Email.SMTPPort = smtp.port();
  cfg.Notify.Email.From = "vesk@localhost";
  cfg.Notify.Email.To = {"ops@localhost"};
  cfg.Metrics.Alert.Webhook = sink.url("/body");
  threat::Scanner scanner(cfg.Threat, host.paths());
  std::vector<std::string> texts;
  notifier::Dispatcher d(notifier::channelsFromConfig(cfg));
  // Records the markdown of each message and passes on Submit's result, so acceptance still
  // decides what counts as announced.
  ThreatAnnouncer a(cfg, scanner, [&](notifier::Message m) {
    texts.push_back(m.markdown);
    return d.Submit(std::move(m));
  });
  auto fresh = a.cycle(1700000000);
  ASSERT_TRUE(d.Drain(60s));
  std::string hostName = base::hostName();
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(texts[0], threat::threatAlertText(hostName, fresh));
  EXPECT_EQ(countTargets(sink, "/body"), 1u);
  for (const auto& r : sink.requests()) {
    if (r.target != "/body") continue;
    // The body as built, with the message id as its last key.
    std::string built = threat::threatWebhookBody(hostName, fresh);
    // The same check as in the metrics test: the received body equals the built body with an id
    // key added last.
    EXPECT_EQ(r.body.rfind(built.substr(0, built.size() - 1) + ",\"id\":\"", 0), 0u) << r.body;
    EXPECT_EQ(r.contentType, "application/json");
  }
  auto mails = smtp.messages();
  ASSERT_FALSE(mails.empty());
  // The mail subject is the alert title with a "[vesk] " prefix, header-encoded.
  std::string subject = "[vesk] " + threat::threatAlertTitle(hostName, fresh);
  EXPECT_NE(mails.back().data.find("Subject: " + notifier::encodeHeader(subject)),
            std::string::npos);
}

// Failed deliveries are retried by the dispatcher and given up there; the findings
// count as announced from the moment the message was accepted.
TEST(ThreatAnnouncer, FailedDeliveriesAreRetriedAndTheFindingsCountAsAnnounced) {
  // The sink answers every request with HTTP 500.
  WebhookSink sink(500);
  MinerHost host;
  config::Config cfg;
  cfg.Threat = threatCfg();
  cfg.Notify.Enabled = true;
  cfg.Notify.Email.Enabled = true;
  cfg.Notify.Email.SMTPHost = "127.0.0.1";
  cfg.Notify.Email.SMTPPort = 1;  // closed
  cfg.Notify.Email.From = "vesk@localhost";
  cfg.Notify.Email.To = {"ops@localhost"};
  cfg.Metrics.Alert.Webhook = sink.url("/hook");
  threat::Scanner scanner(cfg.Threat, host.paths());
  notifier::DispatcherOptions o;
  o.retry.first = 20ms;
  // Three attempts per channel, the first retry 20ms after the first failure.
  o.retry.maxAttempts = 3;
  notifier::Dispatcher d(notifier::channelsFromConfig(cfg), o);
  ThreatAnnouncer a(cfg, scanner, d.submitter());

  logging::Capture cap;
  a.cycle(1700000000);
  // The first message was accepted, so the second scan finds nothing new to send.
  a.cycle(1700000300);
  ASSERT_TRUE(d.Drain(60s));
  EXPECT_EQ(a.announced(), 2u);
  // Three failures of the one message means every attempt was made and no second message was sent.
  EXPECT_EQ(countLines(cap, "[W] threat webhook failed: HTTP 500: {}"), 3u);
  size_t emailFailures = 0, givenUp = 0;
  for (const auto& l : cap.lines()) {
    emailFailures += l.rfind("[W] threat email failed: ", 0) == 0;
    givenUp += l.rfind("[W] notify gave up threat message ", 0) == 0;
  }
  EXPECT_EQ(emailFailures, 3u);
  // Each channel gives up once for the single message, two in all.
  EXPECT_EQ(givenUp, 2u);  // once per channel
  EXPECT_EQ(sink.requests().size(), 3u);
}

// A message the dispatcher refused leaves its findings new: the next scan offers
// them again, and once accepted they are not offered a third time.
TEST(ThreatAnnouncer, RefusedMessageIsOfferedAgainAtTheNextScan) {
  MinerHost host;
  config::Config cfg;
  cfg.Threat = threatCfg();
  threat::Scanner scanner(cfg.Threat, host.paths());
  bool accept = false;
  std::vector<size_t> offered;
  ThreatAnnouncer a(cfg, scanner, [&](notifier::Message m) {
    auto body = json::parse(m.webhookJSON);
    offered.push_back(body ? (*body)["threats"].size() : 0);
    // The callback's return value says whether the message was accepted; false leaves both
    // findings unannounced.
    return accept;
  });
  EXPECT_TRUE(a.cycle(1700000000).empty());
  EXPECT_EQ(a.announced(), 0u);
  accept = true;
  EXPECT_EQ(a.cycle(1700000300).size(), 2u);
  EXPECT_TRUE(a.cycle(1700000600).empty());
  // Both findings were offered at the first and second scan, and not offered at the third.
  EXPECT_EQ(offered, (std::vector<size_t>{2, 2}));
  EXPECT_EQ(a.announced(), 2u);
}

TEST(ThreatLoop, ScansAtOnceThenOnTheTickerAndReloadsSignatures) {
  MinerHost host;
  TempDir db;
  // One MD5 line in one .hdb file, which the "loaded" line reports as 1 file and md5=1.
  db.write("a.hdb", base::md5Hex("a") + "\n");
  WebhookSink sink;
  config::Config cfg;
  cfg.Threat = threatCfg();
  cfg.Threat.SignatureDB.Enabled = true;
  cfg.Threat.SignatureDB.Path = db.path();
  cfg.Threat.SignatureDB.ReloadSec = 600;
  cfg.Metrics.Alert.Webhook = sink.url("/hook");
  auto scanner = threat::NewScanner(cfg.Threat, host.paths());

  logging::Capture cap;
  auto stop = std::make_shared<base::StopSignal>();
  notifier::Dispatcher d(notifier::channelsFromConfig(cfg));
  // The first interval is the scan period and the second the reload period, as the cases of the
  // next test also show. The 300-second interval is only what the startup line reports.
  ThreatLoop loop = startThreatLoopWith(stop, cfg, *scanner, d.submitter(), {50ms, 20ms});
  ASSERT_TRUE(cap.has("[I] threat sigdb loaded: 1 files, md5=1 sha256=0 patterns=0"));
  ASSERT_TRUE(cap.has("[I] threat scanner started, interval=300s"));
  ASSERT_TRUE(sink.waitFor(1, 10s));  // the first scan does not wait for a tick
  // At least three scans have run, but the sink still has a single request: the miner was
  // announced only once.
  ASSERT_TRUE(eventually([&] { return countLines(cap, kMinerLog) >= 3; }));
  EXPECT_EQ(sink.requests().size(), 1u);

  // A second .hdb file raises the MD5 count to 2 at the next reload.
  db.write("b.hdb", base::md5Hex("b") + "\n");
  ASSERT_TRUE(
      eventually([&] { return cap.has("[I] threat sigdb reloaded: md5=2 sha256=0 patterns=0"); }));
  std::filesystem::remove_all(db.path());
  // Failed reloads log nothing and keep the old tables: count the reload lines
  // over several reload periods once any reload in flight has finished.
  auto reloads = [&] {
    size_t n = 0;
    for (const auto& l : cap.lines()) n += l.rfind("[I] threat sigdb reloaded:", 0) == 0;
    return n;
  };
  size_t scans = countLines(cap, kMinerLog);
  // Waiting for two more scans gives any reload that started before the removal time to finish
  // before the baseline count is taken.
  ASSERT_TRUE(eventually([&] { return countLines(cap, kMinerLog) >= scans + 2; }));
  size_t before = reloads();
  // Four more scans at 50ms each span several 20ms reload periods, so failed reloads had time to
  // happen without logging.
  ASSERT_TRUE(eventually([&] { return countLines(cap, kMinerLog) >= scans + 6; }));
  EXPECT_EQ(reloads(), before);
  // The tables from the last good reload survive, with two MD5 entries still present.
  EXPECT_EQ(scanner->DBCounts(), (threat::DBCounts{2, 0, 0, 2}));
  EXPECT_FALSE(scanner->Latest().empty());

  stop->Stop();
  loop.Wait();
}

TEST(ThreatLoop, ReloadTaskRunsOnlyWithAPeriod) {
  MinerHost host;
  config::Config cfg;
  cfg.Threat = threatCfg();
  cfg.Threat.Notify = false;
  struct Case {
    std::chrono::milliseconds reload;
    bool logsReloads;
  } cases[] = {{0ms, false}, {10ms, true}};
  for (const auto& c : cases) {
    threat::Scanner scanner(cfg.Threat, host.paths());  // no database
    logging::Capture cap;
    auto stop = std::make_shared<base::StopSignal>();
    // No submitter is given, and Notify is off in this config.
    ThreatLoop loop = startThreatLoopWith(stop, cfg, scanner, nullptr, {20ms, c.reload});
    ASSERT_TRUE(eventually([&] { return countLines(cap, kMinerLog) >= 4; }));
    if (c.logsReloads) {
      EXPECT_TRUE(eventually(
          [&] { return cap.has("[I] threat sigdb reloaded: md5=0 sha256=0 patterns=0"); }));
    } else {
      EXPECT_FALSE(cap.hasSubstring("threat sigdb reloaded"));
    }
    // Neither case logs a "loaded" line.
    EXPECT_FALSE(cap.hasSubstring("threat sigdb loaded"));
    stop->Stop();
    loop.Wait();
  }
}

}  // namespace
}  // namespace vesk::loops
