#pragma once

// Request statistics of one service's records over a reporting period.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "reporter/access_log.h"

namespace vesk::reporter {

// One endpoint (method + normalised path); times in ms rounded to 2 decimals.
struct EndpointStat {
  std::string Method;
  std::string Path;
  int64_t Count = 0;
  double AvgMs = 0;
  double P95Ms = 0;
  double MaxMs = 0;
  double TotalMs = 0;
};

// One request; DurationMs rounded to 2 decimals.
struct SlowRecord {
  std::string Method;
  std::string Path;
  int64_t Status = 0;
  double DurationMs = 0;
};

struct LogSummary {
  int64_t Total = 0;
  std::map<std::string, int64_t> ByStatusClass;  // "2xx" -> count; empty without records
  std::vector<EndpointStat> TopByCount;
  std::vector<EndpointStat> TopByTotalTime;
  std::vector<SlowRecord> Slowest;
  double P50Ms = 0;
  double P95Ms = 0;
  double P99Ms = 0;
};

// Pure: totals, status classes (Status/100 + "xx"), the limit busiest and most
// time-consuming endpoints (stable, ties in first-seen order), the limit slowest
// requests (ties in record order), and percentiles over all durations.
LogSummary Aggregate(const std::vector<Record>& records, int64_t limit);

}  // namespace vesk::reporter
