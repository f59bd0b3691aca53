#pragma once

// The metrics alert engine: rules over a Snapshot, debounced, with a cooldown per
// rule.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "metrics/snapshot.h"

namespace vesk::metrics {

// One fired or active alert.
struct Alert {
  std::string Key;       // identity of the condition: "load", "disk_free:/data", ...
  std::string Rule;      // rule name
  std::string Severity;  // "warning" or "critical"
  std::string Message;   // operator text
  double Value = 0;      // the measured value
  double Threshold = 0;  // the limit it was compared with
  double Time = 0;       // evaluation time, whole seconds since the epoch
  bool Active = true;
};

void WriteJSON(json::Writer& w, const Alert& a);
std::string ToJSON(const Alert& a);
// A list of alerts; [] when empty.
std::string ToJSON(const std::vector<Alert>& alerts);

// One rule that holds for one snapshot.
struct Breach {
  std::string key;
  std::string rule;
  std::string severity;
  std::string message;
  double value = 0;
  double threshold = 0;
  int64_t minCount = 0;  // consecutive evaluations needed; 0: the configured debounce
};

// The alert engine keeps time on the system clock (debounce and cooldown).
using SystemClock = std::chrono::system_clock;

// Judges snapshots against the fixed rule set with the thresholds of the
// metrics.alert section. A breach fires after `debounce` consecutive evaluations,
// then again only once `cooldown_sec` has passed since it last fired, for as long
// as it holds; one evaluation without it forgets the key. Evaluate is meant for one
// task; ActiveAlerts may be called from any thread.
class Engine {
 public:
  explicit Engine(config::MetricsAlert cfg);

  // The alerts that fired in this evaluation, in rule order.
  std::vector<Alert> Evaluate(const Snapshot& snapshot, SystemClock::time_point now);
  // A copy of every active alert, ordered by key.
  std::vector<Alert> ActiveAlerts() const;

  // The breaches of one snapshot in rule order (reads the thresholds only).
  std::vector<Breach> detect(const Snapshot& s) const;

 private:
  const config::MetricsAlert cfg_;
  mutable std::mutex mu_;  // guards the three maps
  std::map<std::string, int64_t> counters_;
  std::map<std::string, SystemClock::time_point> firedAt_;
  std::map<std::string, Alert> active_;
};

}  // namespace vesk::metrics
