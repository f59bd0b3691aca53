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
  o.onAttempt = [&](const Job&, const Outcome&) { ++attempts; };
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

}  // namespace
}  // namespace vesk::notifier
