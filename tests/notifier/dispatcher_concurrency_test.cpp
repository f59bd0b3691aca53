// The dispatcher under several submitting threads while it delivers and stops.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "notifier/dispatcher.h"
#include "support/robot_receiver.h"

namespace vesk::notifier {
namespace {

using testing::RobotReceiver;
using namespace std::chrono_literals;

TEST(DispatcherConcurrency, SubmittersDrainAndStopTogether) {
  RobotReceiver rx;
  Channels c;
  c.wecom = rx.url("/wecom");
  c.webhook = rx.url("/hook");
  std::atomic<int> attempts{0};
  DispatcherOptions o;
  o.onAttempt = [&](const Job&, const Reply&) { ++attempts; };
  Dispatcher d(c, o);
  Send send = d.sender();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; i++) {
        Message m;
        m.source = Source::Metric;
        m.markdown = "m";
        m.webhookJSON = "{}";
        send(m);
      }
    });
  }
  threads.emplace_back([&] { (void)d.Drain(10ms); });
  for (auto& t : threads) t.join();
  d.Stop(60s);
  EXPECT_EQ(attempts.load(), 80);
  EXPECT_EQ(rx.requests().size(), 80u);
}

// A stop while others still submit: every message is delivered or refused, and
// nothing is delivered after Stop returned.
TEST(DispatcherConcurrency, StopWhileSubmitting) {
  RobotReceiver rx;
  Channels c;
  c.webhook = rx.url("/hook");
  std::atomic<int> attempts{0};
  std::atomic<bool> stopped{false};
  std::atomic<bool> lateAttempt{false};
  DispatcherOptions o;
  o.onAttempt = [&](const Job&, const Reply&) {
    if (stopped) lateAttempt = true;
    ++attempts;
  };
  Dispatcher d(c, o);
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; i++) {
        Message m;
        m.source = Source::Threat;
        m.webhookJSON = "{}";
        d.Submit(m);
      }
    });
  }
  d.Stop(60s);
  stopped = true;
  for (auto& t : threads) t.join();
  EXPECT_FALSE(lateAttempt.load());
  EXPECT_EQ(rx.requests().size(), static_cast<size_t>(attempts.load()));
}

// A channel whose peer hangs does not hold up another channel: the robot gets
// every message while the webhook's first post is still waiting for its answer.
TEST(DispatcherConcurrency, AHangingChannelNeverDelaysAnother) {
  RobotReceiver rx;
  rx.answer("/hook", RobotReceiver::Reply::Hang());
  Channels c;
  c.wecom = rx.url("/wecom");
  c.webhook = rx.url("/hook");
  std::atomic<int> wecomDelivered{0};
  DispatcherOptions o;
  o.onAttempt = [&](const Job& j, const Reply& r) {
    if (j.channel == Channel::Wecom && r.ok()) ++wecomDelivered;
  };
  Dispatcher d(c, o);
  for (int i = 0; i < 5; i++) {
    Message m;
    m.source = Source::Incident;
    m.markdown = "m" + std::to_string(i);
    m.webhookJSON = "{}";
    EXPECT_TRUE(d.Submit(m));
  }
  // Well inside the 10-second post limit that would end the hanging attempt.
  auto until = std::chrono::steady_clock::now() + 8s;
  while (wecomDelivered < 5 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(wecomDelivered.load(), 5);
  size_t hooks = 0;
  for (const auto& r : rx.requests()) hooks += r.path == "/hook";
  EXPECT_EQ(hooks, 1u);  // still the first one
  EXPECT_EQ(d.QueueDepth(), 5u);
  d.Stop(0ms);
}

}  // namespace
}  // namespace vesk::notifier
