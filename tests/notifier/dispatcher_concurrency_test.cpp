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

}  // namespace
}  // namespace vesk::notifier
