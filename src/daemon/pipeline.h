#pragma once

#include <functional>
#include <string>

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
  // The daily retention walks.
  std::function<void()> cleanup;
};

}  // namespace vesk::daemon
