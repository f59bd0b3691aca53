// The dispatcher against a loopback robot receiver: routing from the configuration,
// independent channels, the bounded queue and the drain at stop.
#include "notifier/dispatcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "logging/capture.h"
#include "notifier/notifier.h"
#include "notifier/split.h"
#include "support/robot_receiver.h"
#include "support/smtp_fixture.h"

namespace vesk::notifier {
namespace {

using testing::RobotReceiver;
using Reply = RobotReceiver::Reply;
using namespace std::chrono_literals;

// Builds a configuration that turns on both robot channels and the metric-alert webhook, each on
// its own path of one receiver, so the path of a request shows which channel posted it; the
// routing cases start from this and switch one piece off.
config::Config allChannels(const RobotReceiver& rx) {
  config::Config c;
  c.Notify.Enabled = true;
  c.Notify.Dingtalk = {true, rx.url("/ding"), ""};
  c.Notify.Wecom = {true, rx.url("/wecom")};
  c.Metrics.Alert.Webhook = rx.url("/hook");
  return c;
}

// The message carries both a markdown text for the robots and webhook JSON, so by default it is
// routed to every configured channel; clearing either half takes those channels out, as the
// routing cases do.
Message robotsAndHook(Source s, std::string text) {
  Message m;
  m.source = s;
  m.title = "vesk 告警";
  m.markdown = std::move(text);
  m.webhookJSON = "{\"a\":1}";
  return m;
}

// Paths come back in arrival order; the channels run independently, so callers sort them before
// comparing.
std::vector<std::string> paths(const RobotReceiver& rx) {
  std::vector<std::string> out;
  for (const auto& r : rx.requests()) out.push_back(r.path);
  return out;
}

// Fast retries for tests: 20 ms, 40 ms, ... at most three attempts.
DispatcherOptions fastRetries() {
  DispatcherOptions o;
  o.retry.first = 20ms;
  // Three attempts means a message that keeps failing on a channel is posted three times there,
  // which is where the counts of 3 for the webhook below come from.
  o.retry.maxAttempts = 3;
  return o;
}

// Takes its argument by value and sorts the copy, so the caller's vector keeps its order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// A robot's refusal is final, a webhook's 500 is retried until the attempts are
// spent, and the channel that works delivers both messages meanwhile.
TEST(Dispatcher, EachChannelOnItsOwnPermanentRejectionsAreNotRetried) {
  RobotReceiver rx;
  // HTTP 200 with an error code in the body still counts as a refusal: the robot is posted once
  // per message and never retried.
  rx.answer("/ding",
            Reply::Status(200, "{\"errcode\":300001,\"errmsg\":\"keywords not in content\"}"));
  // A 500 is treated as passing, so each message is retried on the webhook until fastRetries'
  // three attempts are spent.
  rx.answer("/hook", Reply::Status(500, "down"));
  logging::Capture log;
  Dispatcher d(channelsFromConfig(allChannels(rx)), fastRetries());
  d.Submit(robotsAndHook(Source::Metric, "## one"));
  d.Submit(robotsAndHook(Source::Threat, "## two"));
  ASSERT_TRUE(d.Drain(30s));

  // Worked count: two messages times one dingtalk attempt gives 2, times three webhook attempts
  // gives 6, and wecom accepts each message once for 2, which is 10 requests in all.
  EXPECT_EQ(sorted(paths(rx)),
            (std::vector<std::string>{"/ding", "/ding", "/hook", "/hook", "/hook", "/hook", "/hook",
                                      "/hook", "/wecom", "/wecom"}));
  for (const auto& r : rx.requests()) {
    if (r.path == "/ding" && r.body.find("## one") != std::string::npos) {
      EXPECT_EQ(r.body,
                "{\"markdown\":{\"text\":\"## one\",\"title\":\"vesk 告警\"},\"msgtype\":"
                "\"markdown\"}");
    }
    // rfind at position 0 is a prefix test: the webhook body is the message's own JSON with an
    // "id" field added after its fields.
    if (r.path == "/hook") {
      EXPECT_EQ(r.body.rfind("{\"a\":1,\"id\":\"", 0), 0u) << r.body;
    }
  }
  const std::string ding =
      "[W] dingtalk failed: {\"errcode\":300001,\"errmsg\":\"keywords not in content\"}";
  std::vector<std::string> lines = log.lines();
  // Counts the captured log lines that begin with the given prefix.
  auto count = [&](const std::string& prefix) {
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  };
  EXPECT_EQ(count(ding), 2);
  EXPECT_EQ(count("[W] metric webhook failed: HTTP 500: down"), 3);
  EXPECT_EQ(count("[W] threat webhook failed: HTTP 500: down"), 3);
  // One give-up per message per failing channel: dingtalk and the webhook for each of the two
  // messages, which makes 4; wecom delivered and logs none.
  EXPECT_EQ(count("[W] notify gave up metric message "), 2);
  EXPECT_EQ(count("[W] notify gave up threat message "), 2);
  EXPECT_EQ(count("[W] notify gave up"), 4);  // once per message and channel
  EXPECT_TRUE(log.hasSubstring(" on dingtalk after 1 attempts: rejected: {\"errcode\":300001"));
  EXPECT_TRUE(log.hasSubstring(" on webhook after 3 attempts: HTTP 500: down"));
}

// A receiver's reply is read up to 64 KiB, and a reason is redacted before it is cut
// to length: a secret past the cut cannot leave a prefix of itself behind.
TEST(Dispatcher, RepliesAreCappedAndRedactedBeforeTheCut) {
  RobotReceiver rx;
  const std::string secret = "S3cretPassword";
  // 380 dots push the user name, password and token to the end of the reason; the password begins
  // at byte 393 and runs past 403, so cutting before redacting would leave its first characters
  // behind.
  rx.answer("/hook", Reply::Status(400, std::string(380, '.') + " via //alice:" + secret +
                                            "@proxy.example token=T0K3N-VALUE"));
  // A 1 MiB success reply checks that a large answer is read only up to the cap and does not swell
  // the reason or the log.
  rx.answer("/ding", Reply::Status(200, std::string(1 << 20, 'x')));
  logging::Capture log;
  Dispatcher d(channelsFromConfig(allChannels(rx)), fastRetries());
  d.Submit(robotsAndHook(Source::Metric, "## one"));
  ASSERT_TRUE(d.Drain(30s));
  for (const auto& e : d.deliveryLog()->Entries()) {
    EXPECT_LE(e.reason.size(), 403u) << e.channel;
    // Searching for fragments rather than whole values also catches a piece left over after the
    // reason is cut.
    for (const char* part : {"S3cr", "alice", "T0K3N"})
      EXPECT_EQ(e.reason.find(part), std::string::npos) << e.channel << ": " << e.reason;
  }
  for (const auto& l : log.lines()) {
    EXPECT_LT(l.size(), 600u) << l.substr(0, 100);
    EXPECT_EQ(l.find("S3cr"), std::string::npos) << l;
  }
  rx.answer("/big", Reply::Status(200, std::string(1 << 20, 'y')));
  // Calling SendWebhook directly returns the reply body, which is cut to exactly 64 * 1024 bytes
  // out of the 1 MiB sent.
  auto big = SendWebhook(rx.url("/big"), "{}");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big.value(), std::string(64 * 1024, 'y'));
}

TEST(Dispatcher, RoutesOnlyToConfiguredChannelsTheMessageIsFor) {
  RobotReceiver rx;
  // Each case changes the configuration, then the message, and lists the paths that must be
  // posted, in any order.
  struct Case {
    const char* name;
    void (*change)(config::Config&);
    void (*shape)(Message&);
    std::vector<std::string> paths;
  } cases[] = {
      {"all", [](config::Config&) {}, [](Message&) {}, {"/ding", "/wecom", "/hook"}},
      {"notify off keeps the webhook",
       [](config::Config& c) { c.Notify.Enabled = false; },
       [](Message&) {},
       {"/hook"}},
      {"dingtalk off",
       [](config::Config& c) { c.Notify.Dingtalk.Enabled = false; },
       [](Message&) {},
       {"/wecom", "/hook"}},
      {"wecom without webhook",
       [](config::Config& c) { c.Notify.Wecom.Webhook = ""; },
       [](Message&) {},
       {"/ding", "/hook"}},
      {"no webhook URL",
       [](config::Config& c) { c.Metrics.Alert.Webhook = ""; },
       [](Message&) {},
       {"/ding", "/wecom"}},
      {"robots only message",
       [](config::Config&) {},
       [](Message& m) { m.webhookJSON.clear(); },
       {"/ding", "/wecom"}},
      {"webhook only message",
       [](config::Config&) {},
       [](Message& m) { m.markdown.clear(); },
       {"/hook"}},
  };
  for (const auto& c : cases) {
    // A fresh receiver per case keeps earlier cases' requests out of the comparison.
    RobotReceiver fresh;
    config::Config cfg = allChannels(fresh);
    c.change(cfg);
    Message m = robotsAndHook(Source::Metric, "x");
    c.shape(m);
    // Default options: with no receiver refusing, every channel succeeds on its first attempt, so
    // each expected path appears once.
    Dispatcher d(channelsFromConfig(cfg));
    d.Submit(m);
    ASSERT_TRUE(d.Drain(30s));
    EXPECT_EQ(sorted(paths(fresh)), sorted(c.paths)) << c.name;
  }
  // E-mail is a channel only with notify.enabled and notify.email.enabled.
  config::Config cfg = allChannels(rx);
  cfg.Notify.Email.Enabled = true;
  cfg.Notify.Email.SMTPHost = "mail.example";
  // channelsFromConfig yields an email channel only when both switches are on, and copies SMTPHost
  // into its host.
  EXPECT_EQ(channelsFromConfig(cfg).email->host, "mail.example");
  cfg.Notify.Enabled = false;
  // Turning notify off removes the email channel although notify.email.enabled stays true.
  EXPECT_FALSE(channelsFromConfig(cfg).email);
}

// A robot that answers late: Submit returns while the post is still waiting, and
// the channel runs on the dispatcher's own thread.
TEST(Dispatcher, NeverDeliversOnTheSubmittingThread) {
  RobotReceiver rx;
  // Every path answers only after 1.5 s, so the first posts are still open when the test looks.
  rx.answerDefault(Reply::Slow(1500ms));
  std::mutex mu;
  std::vector<std::thread::id> deliveredOn;
  std::vector<uint64_t> ids;
  DispatcherOptions o;
  // The callback runs on the dispatcher's threads, so the vectors are guarded by mu and read by
  // the test thread only under the same lock.
  o.onAttempt = [&](const Job& j, const vesk::Reply& r) {
    EXPECT_TRUE(r.ok()) << textOf(r);
    std::lock_guard lock(mu);
    deliveredOn.push_back(std::this_thread::get_id());
    ids.push_back(j.messageId);
  };
  Dispatcher d(channelsFromConfig(allChannels(rx)), o);
  d.Submit(robotsAndHook(Source::Leak, "slow"));
  // The receiver has the first request but has not answered yet, so no attempt has finished and
  // Submit must already have returned.
  ASSERT_TRUE(rx.waitFor(1, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(deliveredOn.empty());  // the first post is still waiting for its answer
  }
  d.Submit(robotsAndHook(Source::Leak, "second"));
  ASSERT_TRUE(d.Drain(30s));
  // Two messages times three channels is 6 attempts.
  ASSERT_EQ(deliveredOn.size(), 6u);
  for (auto id : deliveredOn) EXPECT_NE(id, std::this_thread::get_id());
  // One id per message, shared by its channels.
  EXPECT_EQ(ids, (std::vector<uint64_t>{ids[0], ids[0], ids[0], ids[3], ids[3], ids[3]}));
  EXPECT_NE(ids[0], ids[3]);
}

// Beyond the capacity the oldest message that is not being delivered is given up.
TEST(Dispatcher, FullQueueGivesUpTheOldestMessageWithOneWarningEach) {
  RobotReceiver rx;
  // With wecom and the webhook switched off below, dingtalk is the only channel, and its 1 s delay
  // keeps "first" in flight while the others queue.
  rx.answer("/ding", Reply::Slow(1000ms));
  config::Config cfg = allChannels(rx);
  cfg.Notify.Wecom.Enabled = false;
  cfg.Metrics.Alert.Webhook.clear();
  DispatcherOptions o;
  o.capacity = 2;
  logging::Capture log;
  Dispatcher d(channelsFromConfig(cfg), o);
  EXPECT_TRUE(d.Submit(robotsAndHook(Source::Incident, "first")));
  // Waiting until "first" has reached the receiver makes it the message being delivered, which is
  // never the one given up.
  ASSERT_TRUE(rx.waitFor(1, 10s));  // being delivered: not given up for room
  EXPECT_TRUE(d.Submit(robotsAndHook(Source::Incident, "second")));
  // Trace with capacity 2: "first" in flight plus "second" fills the queue, so "third" pushes out
  // "second" (incident); "fourth" then pushes out "third" (report). Submit returns true each time
  // because the new message is kept.
  EXPECT_TRUE(d.Submit(robotsAndHook(Source::Report, "third")));
  EXPECT_TRUE(d.Submit(robotsAndHook(Source::Leak, "fourth")));
  ASSERT_TRUE(d.Drain(30s));
  std::vector<std::string> texts;
  for (const auto& r : rx.requests()) {
    auto j = json::parse(r.body);
    ASSERT_TRUE(j) << r.body;
    texts.push_back((*j)["markdown"]["text"]);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "fourth"}));
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{
          "[W] notify queue full (2 messages pending), giving up the oldest incident message",
          "[W] notify queue full (2 messages pending), giving up the oldest report message"}));
  // Delivered entries carry an empty reason, hence the trailing space in "delivered ".
  std::vector<std::string> states;
  for (const auto& e : d.deliveryLog()->Entries())
    states.push_back(std::string(deliveryStateName(e.state)) + " " + e.reason);
  EXPECT_EQ(states, (std::vector<std::string>{"delivered ", "delivered ", "dropped queue full",
                                              "dropped queue full"}));
}

TEST(Dispatcher, StopDeliversWhatWasQueuedWithinItsBound) {
  RobotReceiver rx;
  rx.answer("/wecom", Reply::Slow(300ms));
  {
    Dispatcher d(channelsFromConfig(allChannels(rx)));
    for (int i = 0; i < 3; i++) d.Submit(robotsAndHook(Source::Report, "r"));
    // Stop waits up to 30 s for the queue: three messages times three channels, with wecom's 300
    // ms delay, gives the 9 requests.
    d.Stop(30s);
    EXPECT_EQ(rx.requests().size(), 9u);
    logging::Capture log;
    // After Stop, Submit refuses with false and logs one warning naming the message's source.
    EXPECT_FALSE(d.Submit(robotsAndHook(Source::Report, "late")));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[W] notify stopped, dropping report message"});
  }
  // Destroying the dispatcher after Stop sends nothing more.
  EXPECT_EQ(rx.requests().size(), 9u);

  // Peers that never answer: Stop returns at its bound and says what it dropped
  // (the three deliveries in flight end on their own).
  RobotReceiver stuck;
  stuck.answerDefault(Reply::Hang());
  logging::Capture log;
  Dispatcher d(channelsFromConfig(allChannels(stuck)));
  d.Submit(robotsAndHook(Source::Incident, "a"));
  d.Submit(robotsAndHook(Source::Incident, "b"));
  // Three requests are the first message's posts to the three channels; the second message's three
  // deliveries are still queued, and those are what Stop reports.
  ASSERT_TRUE(stuck.waitFor(3, 10s));
  // With peers that never answer, Stop returns at its 200 ms bound instead of waiting for the open
  // posts.
  d.Stop(200ms);
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"[W] notify stopping: 3 deliveries not attempted"});
}

// A robot message too long for one post goes out in parts; when a later part fails,
// the retry starts at that part, so the robot shows each part once.
TEST(Dispatcher, ARetryOfASplitMessageSendsOnlyThePartsThatDidNotArrive) {
  RobotReceiver rx;
  // Part 1 is held for 300 ms, long enough for the test to change the answer for part 2 while the
  // first attempt is still running.
  rx.answer("/wecom", Reply::Slow(300ms));  // part 1 arrives, answered late
  config::Config c;
  c.Notify.Enabled = true;
  c.Notify.Wecom = {true, rx.url("/wecom")};
  DispatcherOptions o = fastRetries();
  std::atomic<int> attempts{0};
  // onAttempt runs once per attempt of the whole split message; when the first attempt ends on
  // part 2's 503, the answer is reset to Reply{} for the retry, and the expected total is 2 calls.
  o.onAttempt = [&](const Job&, const auto&) {
    if (++attempts == 1) rx.answer("/wecom", Reply{});
  };
  Dispatcher d(channelsFromConfig(c), o);
  std::string text = "## long\n";
  for (int i = 0; i < 200; ++i)
    text += "- line " + std::to_string(i) + " " + std::string(30, 'x') + "\n";
  // More than twice the wecom limit forces at least three parts.
  ASSERT_GT(text.size(), 2 * kWecomMarkdownLimit);
  ASSERT_TRUE(d.Submit(robotsAndHook(Source::Threat, text)));
  ASSERT_TRUE(rx.waitFor(1, 5s));
  rx.answer("/wecom", Reply::Status(503, "busy"));  // part 2 fails once
  ASSERT_TRUE(d.Drain(30s));

  std::vector<std::string> parts;
  for (const auto& r : rx.requests()) {
    size_t at = r.body.find("## long (");
    ASSERT_NE(at, std::string::npos) << r.body;
    // at + 9 skips "## long (", which is 9 characters, leaving a label such as "1/3".
    parts.push_back(r.body.substr(at + 9, 3));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"1/3", "2/3", "2/3", "3/3"}));
  EXPECT_EQ(attempts.load(), 2);
}

// With web.public_url the robots and e-mail link to the console view of what the
// message tells: its own, else its first alert's (an incident's detail).
TEST(Dispatcher, RobotsAndMailLinkToTheConsoleView) {
  testing::SmtpServer smtp({});
  if (!smtp.ok()) GTEST_SKIP() << "no SMTP server: " << smtp.error();
  RobotReceiver rx;
  struct Case {
    const char* name;
    std::string publicURL;
    std::string consolePath;
    std::string alertPath;
    std::string link;  // "": none
  } cases[] = {
      {"incident", "https://vesk.web-1.example/", "", "/#incidents/20240501-101500-process_cpu",
       "https://vesk.web-1.example/#incidents/20240501-101500-process_cpu"},
      {"own view first", "http://10.0.0.5:8088", "/#metrics", "/#security",
       "http://10.0.0.5:8088/#metrics"},
      {"no view", "https://vesk.web-1.example", "", "", ""},
      {"no public url", "", "/#metrics", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config::Config cfg = allChannels(rx);
    // With the webhook off only the two robots post, so each case adds exactly 2 robot requests.
    cfg.Metrics.Alert.Webhook.clear();
    cfg.Web.PublicURL = c.publicURL;
    cfg.Notify.Email.Enabled = true;
    cfg.Notify.Email.SMTPHost = "127.0.0.1";
    cfg.Notify.Email.SMTPPort = smtp.port();
    cfg.Notify.Email.From = "vesk@localhost";
    cfg.Notify.Email.To = {"ops@localhost"};
    Message m = robotsAndHook(Source::Incident, "## 触发");
    m.mail = Mail{"subject", "body"};
    m.consolePath = c.consolePath;
    // The alert's consolePath is the fallback when the message has none of its own; in the "own
    // view first" case both are set and the message's own wins.
    if (!c.alertPath.empty()) {
      AlertItem a;
      a.consolePath = c.alertPath;
      m.alert = AlertFields{{a}};
    }
    // The receiver and SMTP server are shared across cases, so only requests and mails added by
    // this case are checked.
    size_t robotsBefore = rx.requests().size(), mailsBefore = smtp.messages().size();
    Dispatcher d(channelsFromConfig(cfg));
    d.Submit(m);
    ASSERT_TRUE(d.Drain(30s));

    auto requests = rx.requests();
    ASSERT_EQ(requests.size() - robotsBefore, 2u);
    for (size_t i = robotsBefore; i < requests.size(); ++i) {
      auto j = json::parse(requests[i].body);
      ASSERT_TRUE(j);
      // Dingtalk carries the markdown in "text", wecom in "content".
      std::string text = (*j)["markdown"][requests[i].path == "/ding" ? "text" : "content"];
      EXPECT_EQ(text, c.link.empty() ? "## 触发" : "## 触发\n\n[在控制台查看](" + c.link + ")");
    }
    auto mails = smtp.messages();
    ASSERT_EQ(mails.size() - mailsBefore, 1u);
    const std::string& data = mails.back().data;
    // The headers end at the first empty line; the base64 body follows the four bytes of CRLF
    // CRLF.
    size_t bodyAt = data.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos);
    EXPECT_EQ(testing::base64Decode(data.substr(bodyAt + 4)),
              c.link.empty() ? "body" : "在控制台查看: " + c.link + "\n\nbody");
  }
}

}  // namespace
}  // namespace vesk::notifier
