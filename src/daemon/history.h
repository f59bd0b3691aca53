#pragma once

// history.csv of an incident: what the flight recorder kept of the seconds before the
// trigger. Called by the incident steps on the loop thread; reads a copy of the
// recorder, so any thread could.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "sampler/recorder.h"

namespace vesk::daemon {

inline constexpr const char* kHistoryFile = "history.csv";

// Writes <dir>/history.csv with the recorded ticks of the historySec seconds up to and
// including triggerTs (format: sampler::HistoryCSV).
Status writeHistory(const std::string& dir, const sampler::FlightRecorder& recorder,
                    double triggerTs, int64_t historySec);

}  // namespace vesk::daemon
