#pragma once

// The real incident steps: evidence collection, the alert, the central copy and the
// retention walks.

#include <memory>

#include "central/push.h"
#include "config/config.h"
#include "daemon/collect.h"
#include "daemon/steps.h"
#include "leak/detector.h"
#include "notifier/message.h"
#include "sampler/names.h"
#include "sampler/recorder.h"

namespace vesk::daemon {

// cfg must outlive the steps; det may be null (leak detection off), history null (the
// flight recorder off: no history.csv). Loop thread only, like the name cache it reads.
class CaptureSteps final : public IncidentSteps {
 public:
  CaptureSteps(const config::Config& cfg, std::shared_ptr<sampler::NameCache> names,
               std::shared_ptr<const sampler::FlightRecorder> history,
               std::shared_ptr<leak::Detector> det, std::shared_ptr<central::Aggregator> agg,
               notifier::Send send, std::shared_ptr<EvidenceTasks> tasks = RealEvidence());

  model::IncidentMeta Collect(const model::TriggerEvent& event, const std::string& dir,
                              model::IncidentMeta meta) override;
  void Alert(const model::TriggerEvent& event, const std::string& dir,
             const model::IncidentMeta& meta) override;
  void Push(const std::string& dir) override;
  std::vector<std::string> CleanupIncidents(const std::string& incidentsDir, int64_t days) override;
  int64_t CleanupCentral(const std::string& centralPath, int64_t days) override;

 private:
  const config::Config& cfg_;
  std::shared_ptr<sampler::NameCache> names_;
  std::shared_ptr<const sampler::FlightRecorder> history_;
  std::shared_ptr<leak::Detector> det_;
  std::shared_ptr<central::Aggregator> agg_;
  notifier::Send send_;
  std::shared_ptr<EvidenceTasks> tasks_;
};

}  // namespace vesk::daemon
