/*
 * Tests how metric alerts reach the notification channels and how the metrics loop drives
 * collection and evaluation. deliver builds a Dispatcher from the configured channels, passes
 * alerts to sendMetricAlerts and waits for Drain. The checks cover robot posts and webhook posts
 * on a RobotReceiver, e-mail on an SMTP fixture, and log lines on a Capture. LoopFixture builds a
 * Collector on a recorded proc tree, a config and an Engine. startMetricsLoopWith then collects
 * every 20ms until the stop signal fires, and passes each message to the callback. The fixture's
 * counting clock is the measure of how many evaluations ran.
 */
#include "loops/metrics_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/host.h"
#include "base/json.h"
#include "logging/capture.h"
#include "metrics/alert_message.h"
#include "metrics/proc_root.h"
#include "notifier/dispatcher.h"
#include "notifier/notifier.h"
#include "support/robot_receiver.h"
#include "support/smtp_fixture.h"

namespace vesk::loops {
namespace {

using metrics::Alert;
using metrics::metricAlertSubject;
using metrics::metricAlertText;
using metrics::metricAlertTitle;
using metrics::metricWebhookBody;
using namespace std::chrono_literals;
using testing::RobotReceiver;

// Two alerts built at the same timestamp. Their value and threshold appear in the log with two
// decimals, such as value=150.00 threshold=100.00.
const std::vector<Alert> kTwo = {
    {"disk_await:sda", "disk_await", "critical", "磁盘 sda await 150.0ms > 100ms", 150, 100,
     1700000000, true},
    {"load", "load", "warning", "Load1 3.10 高于 核数×1.2=2.40", 3.1, 2.4, 1700000000, true},
};

// Sends the alerts through a dispatcher on the configured channels and waits until
// it delivered them, one attempt each (retries are the dispatcher's own tests).
void deliver(const config::Config& cfg, const std::vector<Alert>& alerts) {
  notifier::DispatcherOptions once;
  once.retry.maxAttempts = 1;
  // The dispatcher owns the channels built from cfg; sender() is what sendMetricAlerts uses to
  // hand it the alerts.
  notifier::Dispatcher d(notifier::channelsFromConfig(cfg), once);
  sendMetricAlerts(alerts, d.sender());
  // Waits up to 60 seconds for every queued message to be attempted, so the checks that follow see
  // finished deliveries.
  ASSERT_TRUE(d.Drain(60s));
}

size_t countPath(const RobotReceiver& r, const std::string& path) {
  size_t n = 0;
  // Counts requests whose path matches exactly, so /ding and /hook are told apart on the shared
  // receiver.
  for (const auto& q : r.requests()) n += q.path == path;
  return n;
}

// Turns on the robot at /ding and e-mail to the local SMTP port. The metrics webhook at /hook is
// set separately from notify.enabled, which the later blocks switch off on its own.
config::Config deliveryConfig(const RobotReceiver& robots, int smtpPort) {
  config::Config cfg;
  cfg.Notify.Enabled = true;
  cfg.Notify.Dingtalk.Enabled = true;
  cfg.Notify.Dingtalk.Webhook = robots.url("/ding");
  cfg.Notify.Email.Enabled = true;
  cfg.Notify.Email.SMTPHost = "127.0.0.1";
  cfg.Notify.Email.SMTPPort = smtpPort;
  cfg.Notify.Email.From = "vesk@localhost";
  cfg.Notify.Email.To = {"ops@localhost"};
  cfg.Metrics.Alert.Webhook = robots.url("/hook");
  return cfg;
}

// The real channels through the dispatcher: a robot URL on the receiver, e-mail
// to a real SMTP server, the webhook to the receiver.
TEST(MetricAlerts, DeliveredThroughTheEnabledChannels) {
  testing::SmtpServer smtp({});
  // Without an SMTP fixture the test is skipped instead of failing.
  if (!smtp.ok()) GTEST_SKIP() << "no SMTP server: " << smtp.error();
  RobotReceiver robots;
  std::string host = base::hostName();

  {
    config::Config cfg = deliveryConfig(robots, smtp.port());
    logging::Capture log;
    deliver(cfg, kTwo);
    // Each alert is logged as a warning with its severity, message, value and threshold, before
    // any channel is tried.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[W] metric alert [critical] 磁盘 sda await 150.0ms > 100ms "
                               "(value=150.00 threshold=100.00)",
                               "[W] metric alert [warning] Load1 3.10 高于 核数×1.2=2.40 "
                               "(value=3.10 threshold=2.40)"}));
    ASSERT_EQ(countPath(robots, "/ding"), 1u);
    ASSERT_EQ(countPath(robots, "/hook"), 1u);
    for (const auto& r : robots.requests()) {
      if (r.path == "/hook") {
        EXPECT_EQ(r.method, "POST");
        EXPECT_EQ(r.headers.at("content-type"), "application/json");
        // The body as built, with the message id as its last key.
        std::string built = metricWebhookBody(host, kTwo);
        // If built ends in a closing brace, dropping that brace and appending ,"id":" must give a
        // prefix of the received body. So the received body is the built body with an id key added
        // as its last member.
        EXPECT_EQ(r.body.rfind(built.substr(0, built.size() - 1) + ",\"id\":\"", 0), 0u) << r.body;
        auto j = json::parse(r.body);
        ASSERT_TRUE(j);
        EXPECT_EQ((*j)["alerts"].size(), 2u);
        EXPECT_EQ((*j)["host"], host);
      } else {
        auto j = json::parse(r.body);
        ASSERT_TRUE(j);
        // The robot post carries the same markdown title and text that metricAlertTitle and
        // metricAlertText produce.
        EXPECT_EQ((*j)["markdown"]["title"], metricAlertTitle(host, kTwo));
        EXPECT_EQ((*j)["markdown"]["text"], metricAlertText(host, kTwo));
      }
    }
    auto mails = smtp.messages();
    ASSERT_EQ(mails.size(), 1u);
    const std::string& data = mails[0].data;
    EXPECT_NE(data.find("Subject: " + notifier::encodeHeader(metricAlertSubject(host, kTwo))),
              std::string::npos);
    // The mail body follows the first blank line (CRLF CRLF). It is base64-encoded and must decode
    // to the body of the built message.
    size_t bodyAt = data.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_EQ(testing::base64Decode(data.substr(bodyAt + 4)),
              metricAlertMessage(host, kTwo).mail->body);
  }

  // notify.enabled off: no robot post and no e-mail, the webhook still goes out.
  {
    config::Config cfg = deliveryConfig(robots, smtp.port());
    cfg.Notify.Enabled = false;
    deliver(cfg, kTwo);
    // The receiver and SMTP server are shared across the blocks, so counts are cumulative. /ding
    // and the mails stay at 1 while /hook rises to 2.
    EXPECT_EQ(countPath(robots, "/ding"), 1u);
    EXPECT_EQ(countPath(robots, "/hook"), 2u);
    EXPECT_EQ(smtp.messages().size(), 1u);
  }

  // Nothing but the log without a webhook URL and with notification off.
  {
    config::Config cfg = deliveryConfig(robots, smtp.port());
    cfg.Notify.Enabled = false;
    cfg.Metrics.Alert.Webhook.clear();
    logging::Capture log;
    deliver(cfg, {kTwo[1]});
    EXPECT_EQ(log.lines().size(), 1u);
    // Three requests in total (one robot post, two webhook posts) means this block sent nothing;
    // it only logged its one alert.
    EXPECT_EQ(robots.requests().size(), 3u);
    EXPECT_EQ(smtp.messages().size(), 1u);
  }
}

TEST(MetricAlerts, FailedChannelsAreLoggedAndTheOthersStillTried) {
  RobotReceiver robots;
  // The webhook answers HTTP 500, and e-mail goes to port 1, so both fail while the robot still
  // succeeds.
  robots.answer("/hook", RobotReceiver::Reply::Status(500, "boom"));
  config::Config cfg = deliveryConfig(robots, 1);  // nothing listens on port 1
  logging::Capture log;
  deliver(cfg, kTwo);
  EXPECT_EQ(countPath(robots, "/ding"), 1u);
  EXPECT_EQ(countPath(robots, "/hook"), 1u);
  // Each failed channel is logged as its own warning, so the other channels are still tried.
  EXPECT_TRUE(log.hasSubstring("[W] metric email failed: "))
      << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(log.hasSubstring("[W] metric webhook failed: "))
      << ::testing::PrintToString(log.lines());
}

// A collector on a fixture tree whose one zombie breaches zombie_max 0 at every
// collection, warming or not.
struct LoopFixture {
  // The recorded proc tree loaded as t0, holding the one zombie.
  metrics::testing::ProcRoot root;
  std::unique_ptr<metrics::Collector> collector;
  config::Config cfg;
  std::unique_ptr<metrics::Engine> engine;
  // Shared with the loop thread; Stop ends the loop, and Wait then joins it.
  base::StopPtr stop = std::make_shared<base::StopSignal>();
  // Incremented by the clock lambda, once per evaluation, and read from the test thread, hence
  // atomic.
  std::atomic<int> evaluations{0};

  explicit LoopFixture(const RobotReceiver& robots) {
    root.load("t0");
    metrics::CollectorOptions o = root.options();
    o.clockNanos = nullptr;  // real time, so rates are computed
    collector = std::make_unique<metrics::Collector>(50, o);
    config::ApplyDefaults(cfg);
    cfg.Metrics.Enabled = true;
    // Seven seconds is reported in the startup log line; the loop actually ticks at
    // options().period.
    cfg.Metrics.IntervalSec = 7;
    cfg.Metrics.Alert.Enabled = true;
    // Debounce 2 needs two breaching evaluations before firing. The 300-second cooldown outlasts
    // the test, so a second firing cannot happen.
    cfg.Metrics.Alert.Debounce = 2;
    cfg.Metrics.Alert.CooldownSec = 300;
    cfg.Metrics.Alert.ZombieMax = 0;
    cfg.Metrics.Alert.LoadPerCore = 100;  // the recorded load stays quiet
    cfg.Metrics.Alert.Webhook = robots.url("/hook");
    engine = std::make_unique<metrics::Engine>(cfg.Metrics.Alert);
  }
  MetricsLoopOptions options() {
    MetricsLoopOptions o;
    o.period = std::chrono::milliseconds(20);
    // The loop asks this clock once per evaluation; the counter is how the tests tell evaluations
    // apart from collections.
    o.clock = [this] {
      ++evaluations;
      return metrics::SystemClock::now();
    };
    return o;
  }
  // Waits until the history holds n snapshots.
  bool waitHistory(size_t n) {
    // Polls every 10ms for up to 1000 rounds, about ten seconds, before giving up.
    for (int i = 0; i < 1000; ++i) {
      if (collector->History().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

TEST(MetricsLoop, FiresAfterTheDebounceOnceWithinTheCooldown) {
  RobotReceiver robots;
  LoopFixture f(robots);
  std::mutex mu;
  std::vector<size_t> historyAtDelivery;
  std::vector<notifier::Message> sent;
  // Records the history size at each delivery under a lock, since the loop thread calls this while
  // the test thread reads later.
  auto im = [&](notifier::Message m) {
    std::lock_guard lock(mu);
    historyAtDelivery.push_back(f.collector->History().size());
    sent.push_back(std::move(m));
  };
  logging::Capture log;
  // The loop runs on its own thread; the test waits for twelve snapshots, then stops and joins it
  // before checking.
  MetricsLoop loop = startMetricsLoopWith(f.stop, f.cfg, *f.collector, *f.engine, im, f.options());
  ASSERT_TRUE(f.waitHistory(12));
  f.stop->Stop();
  loop.Wait();

  EXPECT_TRUE(log.has("[I] metrics collector started, interval=7s"));
  // The priming snapshot is not evaluated: with debounce 2 the alert fires at the
  // second tick, when the history holds three snapshots.
  ASSERT_EQ(historyAtDelivery, (std::vector<size_t>{3}));
  EXPECT_EQ(f.evaluations.load() + 1, static_cast<int>(f.collector->History().size()));
  // The priming snapshot is flagged as warming, yet the zombie breach still counts, because the
  // zombie is present in every snapshot.
  EXPECT_TRUE(f.collector->History().front()->Warming);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].source, notifier::Source::Metric);
  auto body = json::parse(sent[0].webhookJSON);
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["host"], base::hostName());
  ASSERT_EQ((*body)["alerts"].size(), 1u);
  EXPECT_EQ((*body)["alerts"][0]["key"], "zombie");
  EXPECT_EQ((*body)["alerts"][0]["message"], "僵尸进程 1 个 超过 0");
  // After firing, the zombie alert stays active in the engine.
  auto active = f.engine->ActiveAlerts();
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].Key, "zombie");
}

TEST(MetricsLoop, AlertingOffStillCollectsButNeverEvaluates) {
  RobotReceiver robots;
  LoopFixture f(robots);
  // Changed before the loop starts. The engine was built while alerting was on, so it is the
  // loop's own config check that skips evaluation.
  f.cfg.Metrics.Alert.Enabled = false;
  std::atomic<int> texts{0};
  logging::Capture log;
  MetricsLoop loop = startMetricsLoopWith(
      f.stop, f.cfg, *f.collector, *f.engine, [&](notifier::Message) { ++texts; }, f.options());
  ASSERT_TRUE(f.waitHistory(6));
  f.stop->Stop();
  loop.Wait();
  // Zero clock calls means no evaluation ran, although at least six snapshots were collected.
  EXPECT_EQ(f.evaluations.load(), 0);
  EXPECT_EQ(texts.load(), 0);
  EXPECT_TRUE(f.engine->ActiveAlerts().empty());
  EXPECT_TRUE(robots.requests().empty());
  EXPECT_FALSE(log.hasSubstring("metric alert"));
}

TEST(MetricsLoop, EndsPromptlyOnStopAndSlowDeliveryDelaysTheNextCycle) {
  RobotReceiver robots;
  LoopFixture f(robots);
  f.cfg.Metrics.Alert.Debounce = 1;
  f.cfg.Metrics.Alert.CooldownSec = 0;  // every evaluation delivers
  // Rebuilt so the engine works with debounce 1 and cooldown 0.
  f.engine = std::make_unique<metrics::Engine>(f.cfg.Metrics.Alert);
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  std::atomic<int> deliveries{0};
  auto im = [&](notifier::Message) {
    // exchange returns the previous flag, so a second delivery entering before the first leaves
    // marks an overlap.
    if (inside.exchange(true)) overlapped = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));  // three periods
    ++deliveries;
    inside = false;
  };
  MetricsLoop loop = startMetricsLoopWith(f.stop, f.cfg, *f.collector, *f.engine, im, f.options());
  ASSERT_TRUE(f.waitHistory(5));
  f.stop->Stop();
  loop.Wait();
  EXPECT_FALSE(overlapped.load());
  // One collection per delivery: the ticks that fell due meanwhile were dropped.
  EXPECT_EQ(deliveries.load() + 1, static_cast<int>(f.collector->History().size()));

  // A loop started on an already stopped signal primes once and ends.
  LoopFixture g(robots);
  g.stop->Stop();
  MetricsLoop stopped =
      startMetricsLoopWith(g.stop, g.cfg, *g.collector, *g.engine, nullptr, g.options());
  stopped.Wait();
  // Only the priming snapshot is in the history, so no tick ran after the stop.
  EXPECT_EQ(g.collector->History().size(), 1u);
}

}  // namespace
}  // namespace vesk::loops
