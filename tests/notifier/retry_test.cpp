// Retries in the dispatcher: the back-off schedule, which failures are final, a
// receiver that recovers, and the age bound.
#include <gtest/gtest.h>

#include <mutex>

#include "logging/capture.h"
#include "notifier/dispatcher.h"
#include "support/robot_receiver.h"

namespace vesk::notifier {
namespace {

using testing::RobotReceiver;
using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The table fixes the default schedule: the delay after n failures is 5s doubled n-1 times and
// capped at 600s. Failure 8 would give 640s, so it gets 600s, and every larger count, 60 included,
// stays at the cap.
TEST(Backoff, DoublesFromTheFirstDelayUpToTheCapWithBoundedJitter) {
  RetryPolicy p;  // the defaults
  const std::pair<int, ms> cases[] = {{1, 5s},   {2, 10s},  {3, 20s},  {4, 40s},  {5, 80s},
                                      {6, 160s}, {7, 320s}, {8, 600s}, {9, 600s}, {60, 600s}};
  for (const auto& [failed, want] : cases) EXPECT_EQ(backoffDelay(p, failed), want) << failed;
  // The third argument is a fraction in [0,1) that scales the delay between 80% and 120%. At
  // failure 1, 0.0 gives 4s, 0.5 gives the plain 5s and nearly 1 gives 6s. At the cap, nearly 1
  // gives 720s, which is 600s times 1.2.
  EXPECT_EQ(jitteredDelay(p, 1, 0.0), 4s);
  EXPECT_EQ(jitteredDelay(p, 1, 0.5), 5s);
  EXPECT_EQ(jitteredDelay(p, 1, 0.999999), 6s);
  EXPECT_EQ(jitteredDelay(p, 30, 0.999999), 720s);
  // The default schedule fits about a dozen attempts into the hour.
  ms total{0};
  // Trace: the delays after failures 1 to 7 sum to 635s, and four capped delays bring the total to
  // 3035s. One more 600s would pass maxAge, so the loop ends with attempts at 12.
  int attempts = 1;
  while (total + backoffDelay(p, attempts) <= p.maxAge) total += backoffDelay(p, attempts++);
  EXPECT_EQ(attempts, 12);
}

// Here 4xx answers other than 408 and 429 are final, as are robot errcodes 300001 and 93000 and
// the two missing-configuration reasons. 5xx, 408, 429, transport errors, throttling or busy
// errcodes and non-JSON bodies stay retryable. The 404 case shows that the HTTP status decides
// even when the text also names a transport error. A successful reply is never permanent.
TEST(Backoff, PermanentAndTransientFailures) {
  const struct {
    Reply reply;
    bool permanent;
  } cases[] = {
      {Reply::Fail("HTTP 400: bad request"), true},
      {Reply::Fail("HTTP 404: no such robot (Connection reset by peer)"), true},
      {Reply::Fail("HTTP 413: too large"), true},
      {Reply::Fail("HTTP 429: slow down"), false},
      {Reply::Fail("HTTP 408: timeout"), false},
      {Reply::Fail("HTTP 500: boom"), false},
      {Reply::Fail("HTTP 503: busy"), false},
      {Reply::Fail("Couldn't connect to server"), false},
      {Reply::Fail("Timeout was reached"), false},
      {Reply::Fail("{\"errcode\":300001,\"errmsg\":\"keywords not in content\"}"), true},
      {Reply::Fail("{\"errcode\":93000,\"errmsg\":\"invalid webhook url\"}"), true},
      {Reply::Fail("{\"errcode\":45009,\"errmsg\":\"api freq out of limit\"}"), false},
      {Reply::Fail("{\"errcode\":130101,\"errmsg\":\"send too fast\"}"), false},
      {Reply::Fail("{\"errcode\":-1,\"errmsg\":\"system busy\"}"), false},
      {Reply::Fail("<html>proxy error</html>"), false},
      {Reply::Fail("webhook url 为空"), true},
      {Reply::Fail("email 配置不完整(host/from/to)"), true},
      {Reply(std::string("ok")), false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isPermanentFailure(c.reply), c.permanent) << textOf(c.reply);
}

// A robot that fails twice and then answers: three attempts, the log shows two
// retries and the delivery, and nothing is given up.
TEST(Retry, DeliversOnceTheReceiverRecovers) {
  RobotReceiver rx;
  // Every post to /wecom fails with 503 until onAttempt swaps the answer.
  rx.answer("/wecom", RobotReceiver::Reply::Status(503, "starting"));
  Channels c;
  c.wecom = rx.url("/wecom");
  DispatcherOptions o;
  // A short first delay lets both retries finish well within the Drain bound.
  o.retry.first = 20ms;
  std::mutex mu;
  int attempts = 0;
  // onAttempt runs after each attempt. After the second, it switches the receiver to its default
  // answer, so the third post succeeds. The mutex orders the count and the swap.
  o.onAttempt = [&](const Job&, const vesk::Reply&) {
    std::lock_guard lock(mu);
    if (++attempts == 2) rx.answer("/wecom", RobotReceiver::Reply());
  };
  logging::Capture log;
  Dispatcher d(c, o);
  Message m;
  m.source = Source::Leak;
  m.title = "vesk 告警";
  m.markdown = "leak";
  EXPECT_TRUE(d.Submit(m));
  ASSERT_TRUE(d.Drain(30s));
  EXPECT_EQ(rx.requests().size(), 3u);
  std::vector<std::string> states;
  for (const auto& e : d.deliveryLog()->Entries()) {
    states.push_back(std::string(deliveryStateName(e.state)) + "/" + std::to_string(e.attempt));
    EXPECT_EQ(e.source, "leak");
    EXPECT_EQ(e.channel, "wecom");
    EXPECT_EQ(e.title, "vesk 告警");
  }
  // Entries are listed newest first, one per attempt and numbered from 1. So back() is the first
  // attempt, and it keeps the 503 reason.
  EXPECT_EQ(states, (std::vector<std::string>{"delivered/3", "retrying/2", "retrying/1"}));
  EXPECT_EQ(d.deliveryLog()->Entries().back().reason, "HTTP 503: starting");
  EXPECT_FALSE(log.hasSubstring("gave up"));
  // A delivered job leaves nothing queued.
  EXPECT_EQ(d.QueueDepth(), 0u);
}

// With the age bound spent first, the delivery is given up once although attempts
// remain.
TEST(Retry, GivesUpOnceTheAgeBoundWouldBePassed) {
  RobotReceiver rx;
  // Every path answers 502, a retryable failure, so only a bound can end the job.
  rx.answerDefault(RobotReceiver::Reply::Status(502, "bad gateway"));
  Channels c;
  c.webhook = rx.url("/hook");
  DispatcherOptions o;
  o.retry.first = 40ms;
  // Without jitter the delays are exactly 40ms and then 80ms.
  o.retry.jitter = 0;
  // A large attempt bound leaves maxAge as the only limit that applies.
  o.retry.maxAttempts = 1000;
  o.retry.maxAge = 100ms;  // 40 + 80 passes it: two attempts
  logging::Capture log;
  Dispatcher d(c, o);
  Message m;
  m.source = Source::Metric;
  m.webhookJSON = "{}";
  d.Submit(m);
  ASSERT_TRUE(d.Drain(30s));
  EXPECT_EQ(rx.requests().size(), 2u);
  size_t gaveUp = 0;
  // The give-up line must appear exactly once, not once per remaining attempt.
  for (const auto& l : log.lines()) gaveUp += l.find("notify gave up metric message") != l.npos;
  EXPECT_EQ(gaveUp, 1u);
  EXPECT_TRUE(log.hasSubstring(" on webhook after 2 attempts: HTTP 502: bad gateway"));
  // The posted body starts with a string "id" field even though the message's webhookJSON was only
  // {}.
  EXPECT_EQ(rx.requests()[0].body.rfind("{\"id\":\"", 0), 0u) << rx.requests()[0].body;
}

}  // namespace
}  // namespace vesk::notifier
