/*
 * Steps last along the grid start + k*period, waiting on stop until each tick; a tick already due
 * runs at once.
 */
#include "base/ticker.h"

#include "base/host.h"

namespace vesk::base {

void runTicker(const StopSignal& stop, std::chrono::steady_clock::duration period,
               std::chrono::steady_clock::time_point start, const std::function<void()>& fn) {
  using Steady = std::chrono::steady_clock;
  Steady::time_point last = start;
  while (true) {
    Steady::time_point now = Steady::now();
    Steady::time_point due = last + period;
    if (due <= now) {
      if (stop.Stopped()) return;
      // Example: period 10 s, last 0 and now 35 give last 30, so the next tick is due at 40.
      last += ((now - last) / period) * period;
    } else {
      if (stop.WaitFor(due - now)) return;
      last = due;
    }
    fn();
    releaseFreeHeap();
  }
}

}  // namespace vesk::base
