/*
 * Tests StopSignal linking. Stop on a parent reaches each linked child until that child is
 * unlinked, and linking to a parent that is already stopped stops the child at once. A repeated
 * race between Stop and Unlink checks that a child freed right after Unlink is never touched.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/stop.h"

namespace vesk::base {
namespace {

using namespace std::chrono_literals;

TEST(StopSignalLink, StopReachesLinkedSignalsUntilUnlinked) {
  StopSignal parent, child, other;
  parent.Link(&child);
  parent.Link(&other);
  parent.Unlink(&other);
  std::thread waiter([&] { EXPECT_TRUE(child.WaitFor(60s)); });
  parent.Stop();
  waiter.join();
  EXPECT_TRUE(child.Stopped());
  EXPECT_FALSE(other.Stopped());
}

TEST(StopSignalLink, LinkingToAStoppedSignalStopsAtOnce) {
  StopSignal parent, child;
  parent.Stop();
  parent.Link(&child);
  EXPECT_TRUE(child.Stopped());
}

TEST(StopSignalLink, UnlinkRacingStopNeverTouchesAGoneSignal) {
  // Two hundred rounds give Stop and Unlink many chances to interleave.
  for (int round = 0; round < 200; ++round) {
    StopSignal parent;
    std::thread stopper([&] { parent.Stop(); });
    {
      auto child = std::make_unique<StopSignal>();
      parent.Link(child.get());
      parent.Unlink(child.get());
    }  // freed here: a Stop still using it would be a use after free
    stopper.join();
  }
}

}  // namespace
}  // namespace vesk::base
