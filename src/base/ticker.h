#pragma once

// The one ticker of the periodic loops.

#include <chrono>
#include <functional>

#include "base/stop.h"

namespace vesk::base {

// Calls fn on every tick of a ticker that started at `start`, until stop. Like a
// ticker with room for one pending tick: a tick that falls due while fn runs is
// taken right after it, later ones are dropped, and the grid stays where it was.
// After each call the heap's free memory goes back to the system.
void runTicker(const StopSignal& stop, std::chrono::steady_clock::duration period,
               std::chrono::steady_clock::time_point start, const std::function<void()>& fn);

}  // namespace vesk::base
