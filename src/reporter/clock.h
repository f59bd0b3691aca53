#pragma once

// The time source of the report writers, replaceable in tests.

#include <ctime>
#include <functional>

#include "base/stop.h"

namespace vesk::reporter {

struct Clock {
  // Wall-clock seconds since the epoch, with fraction.
  std::function<double()> now;
  // Waits up to seconds, or until stop fires; true when stopped.
  std::function<bool(const base::StopSignal& stop, double seconds)> wait;

  // The system clock and a real wait on the stop signal.
  static Clock Real();
};

// Local-time helpers on whole seconds.
std::time_t startOfLocalHour(std::time_t t);
// The next full local hour after t (t + 1 hour, cut to its hour).
std::time_t nextLocalHour(double t);

}  // namespace vesk::reporter
