#pragma once

// The alert step of an incident: repair advice, alert text and the message for the
// dispatcher. Called on the daemon loop's task.

#include <string>

#include "config/config.h"
#include "leak/detector.h"
#include "model/model.h"
#include "notifier/message.h"

namespace vesk::daemon {

// The human-facing outputs of a collected incident, run on the daemon loop's task:
// the repair advice (repair.md), the alert text, then one message handed to send
// (robots, and e-mail when due). Nothing waits on the network; nothing throws.
// det may be null (leak detection off).
void alertIncident(const config::Config& cfg, const leak::Detector* det,
                   const model::TriggerEvent& event, const std::string& dir,
                   const model::IncidentMeta& meta, const notifier::Send& send);

// Builds the repair advice with the detector's current leak statuses and writes it
// to <dir>/repair.md (0600); a write failure is logged as a warning. Returns the
// text either way.
std::string buildRepair(const leak::Detector* det, const model::IncidentMeta& meta,
                        const std::string& dir);
// The Markdown alert: facts, the first three suspects, the incident directory, the
// repair.md hint when that file exists, and the central copy's place when
// aggregation is on. Lines joined by "\n", none after the last.
std::string buildAlert(const config::Config& cfg, const model::IncidentMeta& meta,
                       const std::string& dir);
// True when notify.email is on and the system CPU or memory reached its e-mail
// threshold; when e-mail is on but neither did, logs why the mail is skipped.
bool emailDue(const config::Config& cfg, const model::IncidentMeta& meta);
// The alert for the robots with the title "vesk 触发", and with `mail` the alert and
// the repair advice by e-mail.
notifier::Message incidentMessage(const model::IncidentMeta& meta, const std::string& alert,
                                  const std::string& repair, bool mail);
// The incident for Alertmanager: VeskIncident with the trigger kind, the service
// and the hotspot of the first suspect that has one, the first three suspects, and
// the incident directory's name; it stays active for the cooldown (the channel's
// hold).
notifier::AlertFields incidentAlertFields(const model::IncidentMeta& meta, const std::string& dir);

}  // namespace vesk::daemon
