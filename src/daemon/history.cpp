/*
 * Writes history.csv for an incident from the flight recorder's frames between historySec seconds
 * before the trigger and the trigger itself.
 */
#include "daemon/history.h"

#include "evidence/files.h"

namespace vesk::daemon {

Status writeHistory(const std::string& dir, const sampler::FlightRecorder& recorder,
                    double triggerTs, int64_t historySec) {
  const auto frames = recorder.Frames(triggerTs - static_cast<double>(historySec), triggerTs);
  return evidence::writeFile(dir, kHistoryFile, sampler::HistoryCSV(frames));
}

}  // namespace vesk::daemon
