/*
 * Binds the incident steps to the daemon's real work. Collect writes the flight-recorder history
 * and then hands over to collectIncident, which looks up each pid's service in the shared name
 * cache. Alert, Push and the two retention walks forward to the alert, aggregator and retention
 * functions. The shared pointers and the send function live as long as the steps, while cfg is
 * only referenced.
 */
#include "daemon/capture_steps.h"

#include "central/retention.h"
#include "daemon/alerts.h"
#include "daemon/history.h"
#include "logging/logging.h"
#include "telemetry/counters.h"

namespace vesk::daemon {

CaptureSteps::CaptureSteps(const config::Config& cfg, std::shared_ptr<sampler::NameCache> names,
                           std::shared_ptr<const sampler::FlightRecorder> history,
                           std::shared_ptr<leak::Detector> det,
                           std::shared_ptr<central::Aggregator> agg, notifier::Send send,
                           std::shared_ptr<EvidenceTasks> tasks)
    : cfg_(cfg),
      names_(std::move(names)),
      history_(std::move(history)),
      det_(std::move(det)),
      agg_(std::move(agg)),
      send_(std::move(send)),
      tasks_(std::move(tasks)) {}

model::IncidentMeta CaptureSteps::Collect(const model::TriggerEvent& event, const std::string& dir,
                                          model::IncidentMeta meta) {
  // Counted under the trigger's kind before any step can fail, so every incident that reaches
  // Collect is counted.
  telemetry::Add(telemetry::kIncidents, {{"kind", event.Kind}});
  // Before the evidence tasks start, so that a capture cut short still has it.
  if (history_ && cfg_.Incident.HistorySec > 0) {
    // A failed history write is only logged; collection goes on without history.csv.
    if (Status err = writeHistory(dir, *history_, event.Timestamp, cfg_.Incident.HistorySec);
        !err.ok())
      logging::Warnf("write %s failed: %s", std::string(kHistoryFile), err.error());
  }
  // The lambda is called by collectIncident on this thread, which keeps the name cache on the loop
  // thread.
  return collectIncident(
      cfg_, tasks_, [this](int64_t pid) { return names_->Service(cfg_, pid); }, event, dir,
      std::move(meta));
}

void CaptureSteps::Alert(const model::TriggerEvent& event, const std::string& dir,
                         const model::IncidentMeta& meta) {
  alertIncident(cfg_, det_.get(), event, dir, meta, send_);
}

void CaptureSteps::Push(const std::string& dir) {
  // Without an aggregator no central copy is made and Push does nothing.
  if (agg_) agg_->aggregatePush(dir);
}

std::vector<std::string> CaptureSteps::CleanupIncidents(const std::string& incidentsDir,
                                                        int64_t days) {
  return central::Cleanup(incidentsDir, days);
}

int64_t CaptureSteps::CleanupCentral(const std::string& centralPath, int64_t days) {
  return central::CleanupAggregated(centralPath, days);
}

}  // namespace vesk::daemon
