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
// Forgets every counter and gauge (tests).
void ResetCounters();

// Process-wide gauges (last value set wins), exported on /metrics. Thread-safe.
void Set(std::string_view name, const Labels& labels, double value);
inline void Set(std::string_view name, double value) { Set(name, {}, value); }
// Every gauge, sorted by name then labels.
std::vector<CounterValue> Gauges();

// Names used across the daemon.
inline constexpr std::string_view kIncidents = "vesk_incidents_captured_total";
inline constexpr std::string_view kSuppressed = "vesk_incidents_suppressed_total";
inline constexpr std::string_view kNotifySent = "vesk_notifications_sent_total";
inline constexpr std::string_view kNotifyFailed = "vesk_notifications_failed_total";
inline constexpr std::string_view kNotifyGivenUp = "vesk_notifications_given_up_total";
inline constexpr std::string_view kCaptureFailed = "vesk_incident_capture_failures_total";
inline constexpr std::string_view kClamAVFailed = "vesk_threat_clamav_failures_total";
// Gauges.
inline constexpr std::string_view kNotifyQueueDepth = "vesk_notification_queue_depth";
inline constexpr std::string_view kNotifySpooled = "vesk_notification_spool_messages";

}  // namespace vesk::telemetry
