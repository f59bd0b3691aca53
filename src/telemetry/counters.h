#pragma once

// vesk's own counters, for /metrics.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::telemetry {

using Labels = std::map<std::string, std::string>;

// Process-wide monotonic counters (incidents, suppressions, notifications),
// exported on /metrics. Thread-safe; cheap enough for every event.
void Add(std::string_view name, const Labels& labels = {}, double delta = 1);

struct CounterValue {
  std::string name;
  Labels labels;
  double value = 0;
};
// Every counter, sorted by name then labels.
std::vector<CounterValue> Counters();
// Forgets every counter (tests).
void ResetCounters();

// Names used across the daemon.
inline constexpr std::string_view kIncidents = "vesk_incidents_captured_total";
inline constexpr std::string_view kSuppressed = "vesk_incidents_suppressed_total";
inline constexpr std::string_view kNotifySent = "vesk_notifications_sent_total";
inline constexpr std::string_view kNotifyFailed = "vesk_notifications_failed_total";
inline constexpr std::string_view kClamAVFailed = "vesk_threat_clamav_failures_total";

}  // namespace vesk::telemetry
