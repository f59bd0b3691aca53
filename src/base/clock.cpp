/*
 * Provides the real time sources: epoch wall time, steady seconds, and a wait on a stop signal.
 * orReal fills in whichever members a partial Clock leaves unset.
 */
#include "base/clock.h"

#include <chrono>

#include "base/timefmt.h"

namespace vesk::base {

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Clock Clock::Real() {
  Clock c;
  c.wall = [] { return nowEpoch(); };
  c.mono = [] { return steadySeconds(); };
  c.wait = [](const StopSignal& stop, double seconds) {
    // A negative wait becomes zero, so it returns at once, stopped or not.
    if (seconds < 0) seconds = 0;
    return stop.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
  };
  return c;
}

Clock Clock::orReal() const {
  Clock c = Real();
  if (wall) c.wall = wall;
  if (mono) c.mono = mono;
  if (wait) c.wait = wait;
  return c;
}

}  // namespace vesk::base
