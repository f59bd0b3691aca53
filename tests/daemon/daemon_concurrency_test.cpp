/*
 * Checks how Daemon::Run ends when stopped from another thread or through a cancelled StopSignal:
 * before the first tick, during the wait between ticks, and during a capture. It also checks that
 * a tick lasting the whole interval is followed by the next tick without waiting. Latch lets a
 * test thread wait until the loop has reached a given point.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/daemon.h"
#include "daemon/daemon_rig.h"
#include "logging/capture.h"

namespace vesk::daemon {
namespace {

// A one-shot flag another thread can wait for.
class Latch {
 public:
  // Notifies after releasing the lock, so a woken waiter does not block on the mutex straight
  // away.
  void open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// An earlier stop, either by Stop or by the context, makes Run log its start and stop lines
// without running a single tick. Stop is called twice to show that a repeated call does no harm.
TEST(DaemonRun, StopOrCancelBeforeRunEndsAtTheFirstCheck) {
  for (bool viaCtx : {false, true}) {
    SCOPED_TRACE(viaCtx);
    DaemonRig r;
    std::atomic<int> ticks{0};
    r.build({}, {[&](double, double, double) { ++ticks; }, nullptr});
    auto ctx = std::make_shared<base::StopSignal>();
    logging::Capture logs;
    if (viaCtx) {
      ctx->Stop();
    } else {
      r.d->Stop();
      r.d->Stop();
    }
    r.d->Run(ctx);
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(logs.has("[I] vesk started, hostname=" + r.d->Hostname()));
    EXPECT_TRUE(logs.has(viaCtx ? "[I] vesk stopped (ctx)" : "[I] vesk stopped"));
  }
}

TEST(DaemonRun, StopOrCancelDuringTheWaitEndsItWithoutALine) {
  for (bool viaCtx : {false, true}) {
    SCOPED_TRACE(viaCtx);
    DaemonRig r;
    // An hour-long interval means the loop can only leave its wait through a stop.
    r.cfg.Sampling.IntervalSec = 3600;  // only a stop can end this wait
    std::atomic<int> ticks{0};
    Latch ticked;
    r.build({}, {[&](double, double, double) {
                   ++ticks;
                   ticked.open();
                 },
                 nullptr});
    auto ctx = std::make_shared<base::StopSignal>();
    logging::Capture logs;
    std::thread loop([&] { r.d->Run(ctx); });
    // Stops only after the first tick, so the stop lands in the wait; one tick and no "vesk
    // stopped" line are expected.
    ticked.wait();
    if (viaCtx) {
      ctx->Stop();
    } else {
      // From several threads at once: idempotent and safe.
      std::vector<std::thread> stoppers;
      for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { r.d->Stop(); });
      for (auto& t : stoppers) t.join();
    }
    loop.join();
    EXPECT_EQ(ticks, 1);
    for (const auto& l : logs.lines()) EXPECT_EQ(l.find("vesk stopped"), std::string::npos) << l;
  }
}

TEST(DaemonRun, StopDuringACaptureTakesEffectAfterIt) {
  DaemonRig r;
  r.cfg.Sampling.WindowSec = 1;
  r.cfg.Thresholds.System.CPUPercent = 50;
  r.m->sysCPU = 99;
  std::atomic<int> ticks{0};
  Latch inCapture, release;
  std::atomic<bool> pushed{false};
  FakeSteps p;
  // Blocks the capture until release opens, so the stop arrives while an incident is in progress.
  p.collect = [&](const model::TriggerEvent&, const std::string&, model::IncidentMeta m) {
    inCapture.open();
    release.wait();
    m.Status = "completed";
    return m;
  };
  p.push = [&](const std::string&) { pushed = true; };
  r.build(p, {[&](double, double, double) { ++ticks; }, nullptr});
  std::thread loop([&] { r.d->Run(nullptr); });
  inCapture.wait();
  // Stop does not cut the capture short: push has not run yet, and it still runs once the capture
  // is released.
  r.d->Stop();
  r.d->Stop();
  EXPECT_FALSE(pushed);
  release.open();
  loop.join();
  EXPECT_TRUE(pushed) << "the capture in progress finishes";
  EXPECT_EQ(ticks, 1) << "no tick after the stop";
}

TEST(DaemonRun, ATickAsLongAsTheIntervalIsFollowedAtOnce) {
  DaemonRig r;
  r.cfg.Sampling.IntervalSec = 3600;
  // Each sample advances the loop's monotonic clock by a full interval, so the time left to wait
  // is zero.
  r.tickCost = 3600;  // every tick takes the whole interval on the loop's clock
  std::atomic<int> ticks{0};
  r.build({}, {[&](double, double, double) {
                 if (++ticks == 5) r.d->Stop();
               },
               nullptr});
  // Turns a wrong wait of an hour into a failure instead of a hang.
  std::atomic<bool> done{false}, watchdogFired{false};
  // Waits up to 30 s in 100 ms steps; if the loop is still running, it stops the loop and flags
  // the failure.
  std::thread watchdog([&] {
    for (int i = 0; i < 300 && !done; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done) {
      watchdogFired = true;
      r.d->Stop();
    }
  });
  logging::Capture logs;
  r.d->Run(nullptr);
  done = true;
  watchdog.join();
  EXPECT_FALSE(watchdogFired) << "the loop waited although the tick used up the interval";
  EXPECT_EQ(ticks, 5);
  EXPECT_TRUE(logs.has("[I] vesk stopped"));
}

}  // namespace
}  // namespace vesk::daemon
