/*
 * Builds the real Clock from the system epoch time and a stop-signal wait, and cuts times to local
 * hours on whole seconds.
 */
#include "reporter/clock.h"

#include <chrono>
#include <cmath>

#include "base/timefmt.h"

namespace vesk::reporter {

Clock Clock::Real() {
  Clock c;
  c.now = [] { return base::nowEpoch(); };
  c.wait = [](const base::StopSignal& stop, double seconds) {
    // A negative wait, such as a deadline already passed, becomes an immediate check of the stop
    // signal.
    if (seconds < 0) seconds = 0;
    return stop.WaitFor(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds)));
  };
  return c;
}

std::time_t startOfLocalHour(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  // Local minutes and seconds past the hour, e.g. 10:17:42 gives 17*60+42 = 1062.
  int cut = tm.tm_min * 60 + tm.tm_sec;
  return t - cut;
}

std::time_t nextLocalHour(double t) {
  // Flooring first, e.g. 10:59:59.7 becomes 10:59:59, plus an hour is 11:59:59, cut to 11:00:00.
  return startOfLocalHour(static_cast<std::time_t>(std::floor(t)) + 3600);
}

}  // namespace vesk::reporter
