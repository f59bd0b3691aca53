#pragma once

// The incident steps the sampling loop runs for an accepted trigger, and at the daily
// retention minute. The entry gives the daemon the real steps (CaptureSteps); tests
// implement this interface once with fakes.

#include <cstdint>
#include <string>
#include <vector>

#include "model/model.h"

namespace vesk::daemon {

// Every call comes from the thread that runs the loop, one at a time, in the order
// declared here for one incident. An exception is caught and logged by the loop.
class IncidentSteps {
 public:
  virtual ~IncidentSteps() = default;
  // Fills the incident directory; returns the completed record.
  virtual model::IncidentMeta Collect(const model::TriggerEvent& event, const std::string& dir,
                                      model::IncidentMeta meta) = 0;
  // repair.md and the alert, handed to the notification channels.
  virtual void Alert(const model::TriggerEvent& event, const std::string& dir,
                     const model::IncidentMeta& meta) = 0;
  // The copy to the central place.
  virtual void Push(const std::string& dir) = 0;
  // The daily retention: removes incident directories older than days and returns
  // their names.
  virtual std::vector<std::string> CleanupIncidents(const std::string& incidentsDir,
                                                    int64_t days) = 0;
  // Removes date directories of the central copy older than days; returns how many.
  // Called only when aggregate.enabled and aggregate.central_path is set.
  virtual int64_t CleanupCentral(const std::string& centralPath, int64_t days) = 0;
};

}  // namespace vesk::daemon
