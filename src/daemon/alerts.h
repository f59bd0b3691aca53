#pragma once

#include <string>

#include "config/config.h"
#include "leak/detector.h"
#include "model/model.h"

namespace vesk::daemon {

// The human-facing outputs of a collected incident, run on the daemon loop's task
// in this order: the repair advice (repair.md), the alert text, the robot posts and
// the e-mail. Failures are logged and dropped; nothing is retried; nothing throws.
// det may be null (leak detection off).
void alertIncident(const config::Config& cfg, const leak::Detector* det,
                   const model::TriggerEvent& event, const std::string& dir,
                   const model::IncidentMeta& meta);

// Builds the repair advice with the detector's current leak statuses and writes it
// to <dir>/repair.md (0644); a write failure is logged as a warning. Returns the
// text either way.
std::string buildRepair(const leak::Detector* det, const model::IncidentMeta& meta,
                        const std::string& dir);
// The Markdown alert: facts, the first three suspects, the incident directory, the
// repair.md hint when that file exists, and the central copy's place when
// aggregation is on. Lines joined by "\n", none after the last.
std::string buildAlert(const config::Config& cfg, const model::IncidentMeta& meta,
                       const std::string& dir);
// Posts the alert to the enabled robots with the title "vesk 触发".
void sendAlerts(const config::Config& cfg, const std::string& alert);
// Mails alert and repair advice when notify.email is on and the system CPU or memory
// reached its e-mail threshold; otherwise logs why it was skipped.
void sendEmailAlert(const config::Config& cfg, const model::IncidentMeta& meta,
                    const std::string& alert, const std::string& repair);

}  // namespace vesk::daemon
