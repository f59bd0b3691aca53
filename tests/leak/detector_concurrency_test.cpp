/*
 * Drives one Detector from two threads that observe different services while a third thread keeps
 * copying Statuses. Afterwards exactly one notification must have been sent, and both services
 * must be tracked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "leak/detector.h"

namespace vesk::leak {
namespace {

// Sampling feeds the detector while the web and incident readers take copies.
TEST(DetectorConcurrency, ObserveAndStatusesFromSeveralThreads) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Services = {{"api", "comm", "api", {}}, {"db", "comm", "db", {}}};
  cfg->Leak = {true, 1, 3, 0.5, 0.5, 0.5, true};
  std::atomic<int> notified{0};
  Detector d(cfg, [&](notifier::Message) { notified++; });

  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done) {
      // A one-minute window at one sample per second holds at most 61 points, since both ends
      // stay.
      for (const auto& s : d.Statuses()) EXPECT_LE(s.Samples, 61);
    }
  });
  std::thread second([&] {
    for (int i = 0; i < 2000; i++) d.Observe("db", "", 1, 1, i);
  });
  // api's memory rises one point per minute at one sample per second, so only it is announced; db
  // stays flat.
  for (int i = 0; i < 2000; i++) d.Observe("api", "", 1, i / 60.0, i);
  second.join();
  done = true;
  reader.join();
  EXPECT_EQ(notified.load(), 1);
  EXPECT_EQ(d.Statuses().size(), 2u);
}

}  // namespace
}  // namespace vesk::leak
