/*
 * Tests Worker. Start runs the body with a StopSignal and refuses a second Start. The body ends
 * when either the worker or a linked parent signal is stopped. Join may be called twice, the
 * destructor stops and joins, and an exception from the body is passed to the optional reason
 * callback.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

#include "base/worker.h"

namespace vesk::base {
namespace {

// Runs until stopped, counting the times it looked.
auto waitingBody(std::atomic<int>& ran) {
  return [&ran](const StopSignal& stop) {
    ++ran;
    stop.Wait();
  };
}

TEST(Worker, StopsByItselfOrThroughItsParentAndJoinsOnce) {
  for (bool viaParent : {false, true}) {
    SCOPED_TRACE(viaParent ? "parent" : "own stop");
    auto parent = std::make_shared<StopSignal>();
    std::atomic<int> ran{0};
    Worker w;
    ASSERT_TRUE(w.Start(waitingBody(ran), parent).ok());
    EXPECT_FALSE(w.Start(waitingBody(ran)).ok()) << "a second start is refused";
    if (viaParent) {
      parent->Stop();
    } else {
      w.Stop();
    }
    w.Join();
    w.Join();
    // ran counts body runs, so 1 shows the refused second Start never ran its body.
    EXPECT_EQ(ran.load(), 1);
  }
}

TEST(Worker, DestructorStopsAndJoinsAndAStoppedParentStopsAtOnce) {
  std::atomic<int> ran{0};
  { Worker w; }  // never started
  {
    Worker w;
    ASSERT_TRUE(w.Start(waitingBody(ran)).ok());
  }
  EXPECT_EQ(ran.load(), 1);

  auto parent = std::make_shared<StopSignal>();
  parent->Stop();
  Worker w;
  // A parent stopped before Start makes the body's Wait return at once, so Join does not hang.
  ASSERT_TRUE(w.Start(waitingBody(ran), parent).ok());
  w.Join();
  EXPECT_EQ(ran.load(), 2);
}

TEST(Worker, ABodyThatThrowsEndsItsTaskAndReportsWhy) {
  std::string why;  // written by the task, read after Join
  Worker w;
  ASSERT_TRUE(w.Start([](const StopSignal&) { throw std::runtime_error("disk gone"); }, nullptr,
                      [&why](const std::string& reason) { why = reason; })
                  .ok());
  w.Join();
  EXPECT_EQ(why, "disk gone");
}

}  // namespace
}  // namespace vesk::base
