// A capture thread copying the flight recorder while the sampling loop writes it
// (run under TSan).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sampler/sampler.h"
#include "support/fake_source.h"

namespace vesk::sampler {
namespace {

// Three threads share the recorder: one runs 3000 sampling ticks while two others copy it in a
// loop until that ends, and each copy must hold at most 50 frames, each frame whole and full, with
// consecutive timestamps.
TEST(FlightRecorderConcurrency, CopiesAreWholeTicksInTimeOrder) {
  auto m = std::make_shared<testing::FakeMachine>();
  // Forty measured processes give each tick enough entries that every frame is expected to be
  // filled to kMaxPerFrame.
  for (int64_t pid = 1; pid <= 40; ++pid) m->set(pid, static_cast<double>(pid), 1);
  auto rec = std::make_shared<FlightRecorder>(50);
  double now = 0;
  Sampler s(Settings{1, 3, 101, 101, 101, 101}, std::make_unique<testing::FakeSource>(m), {},
            nullptr, [&] { return now; });
  s.SetRecorder(rec);

  constexpr int kTicks = 3000;
  std::atomic<bool> done{false};
  std::thread loop([&] {
    for (int i = 1; i <= kTicks; ++i) {
      now = i;
      m->sysCPU = i;  // each tick's machine row says which tick it is
      s.SampleOnce();
    }
    done = true;
  });
  auto capture = [&] {
    while (!done) {
      auto frames = rec->Frames(0, kTicks);
      ASSERT_LE(frames.size(), 50u);
      for (size_t i = 0; i < frames.size(); ++i) {
        // The loop sets sysCPU to the tick number, which is also the frame's ts, so a mismatch
        // means one copied frame mixes two ticks.
        ASSERT_EQ(frames[i].sysCPU, static_cast<float>(frames[i].ts)) << "a torn tick";
        ASSERT_EQ(frames[i].count, FlightRecorder::kMaxPerFrame);
        if (i > 0) {
          // Timestamps rising by exactly one show that a copy comes out oldest first with no tick
          // missing.
          ASSERT_EQ(frames[i].ts, frames[i - 1].ts + 1);
        }
      }
    }
  };
  std::thread c1(capture), c2(capture);
  loop.join();
  c1.join();
  c2.join();
  // Once the loop has finished, the ring must hold exactly its 50 newest ticks, ending at tick
  // 3000.
  auto last = rec->Frames(0, kTicks);
  ASSERT_EQ(last.size(), 50u);
  EXPECT_EQ(last.back().ts, kTicks);
}

}  // namespace
}  // namespace vesk::sampler
