#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/model.h"

namespace vesk::daemon {

// The incident steps after the first record is written, in the order handleTrigger
// runs them. The entry binds the real steps (collection, alerts, the central copy,
// retention); tests bind fakes. An unset step is skipped.
struct Pipeline {
  // Fills the incident directory; returns the completed record.
  std::function<model::IncidentMeta(const model::TriggerEvent& event, const std::string& dir,
                                    model::IncidentMeta meta)>
      collect;
  // repair.md, the robot posts and the e-mail.
  std::function<void(const model::TriggerEvent& event, const std::string& dir,
                     const model::IncidentMeta& meta)>
      alert;
  // The copy to the central place.
  std::function<void(const std::string& dir)> push;
  // The daily retention, run by the loop once per local date at retention.cleanup_at:
  // cleanupIncidents(<log_dir>/incidents, retention.days) returns the names of the
  // removed incident directories; cleanupAggregated(aggregate.central_path,
  // retention.days), called only when aggregate.enabled and the path is set, returns
  // the number of removed date directories. The loop logs both results.
  std::function<std::vector<std::string>(const std::string& incidentsDir, int64_t days)>
      cleanupIncidents;
  std::function<int64_t(const std::string& centralPath, int64_t days)> cleanupAggregated;
  // Anything else to do at the daily cleanup minute, after the two walks.
  std::function<void()> cleanup;
};

}  // namespace vesk::daemon
