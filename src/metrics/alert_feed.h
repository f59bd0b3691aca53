#pragma once

// Alertmanager's view of the active metric alerts, kept current by the metrics loop:
// alerts that start are posted, those still active are posted again before they
// would expire there, those that clear are posted with an end in the past. Used on
// the metrics loop's task only (no lock).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metrics/engine.h"
#include "notifier/message.h"

namespace vesk::metrics {

class AlertFeed {
 public:
  // interval: the metrics loop's period. An alert is posted again every
  // max(interval, 60 s) and stays active for four of those after each post, so one
  // or two lost posts or a late tick do not resolve it.
  explicit AlertFeed(std::chrono::seconds interval);

  // The engine's active alerts after an evaluation at `now` (seconds since the
  // epoch); the message for Alertmanager when something is to be posted. A change
  // of severity resolves the alert with the old severity and starts the new one.
  std::optional<notifier::Message> update(const std::string& host, const std::vector<Alert>& active,
                                          int64_t now);

  int64_t refreshSec() const { return refresh_; }
  int64_t validSec() const { return valid_; }

 private:
  struct Posted {
    notifier::AlertItem item;
    int64_t at = 0;  // the last post
  };
  int64_t refresh_;
  int64_t valid_;
  std::map<std::string, Posted> posted_;  // by alert key
};

// The Alertmanager alert of one metric alert: VeskMetricAlert, kind the rule,
// target the object of a per-core, per-device or per-mount rule.
notifier::AlertItem metricAlertItem(const std::string& host, const Alert& a);

}  // namespace vesk::metrics
