#pragma once

// The one time source of the loops: wall time, steady time and a wait that a stop
// signal cuts short. Loops take a Clock so that tests can drive time; everything
// else reads the real clocks directly. A Clock is copied into its owner; the real
// one is thread-safe, a test's clock belongs to its test.

#include <functional>

#include "base/stop.h"

namespace vesk::base {

struct Clock {
  // Seconds since the epoch, with fraction: time of day, dates, sample times.
  std::function<double()> wall;
  // Seconds on a steady clock: cooldowns, elapsed times, tick lengths.
  std::function<double()> mono;
  // Waits up to seconds (none when negative), or until stop fires; true when stopped.
  std::function<bool(const StopSignal& stop, double seconds)> wait;

  // The system clocks and a real wait on the stop signal.
  static Clock Real();
  // The real clock with the given members replaced where they are set.
  Clock orReal() const;

  double Wall() const { return wall(); }
  double Mono() const { return mono(); }
  bool Wait(const StopSignal& stop, double seconds) const { return wait(stop, seconds); }
};

// Seconds on the steady clock.
double steadySeconds();

}  // namespace vesk::base
