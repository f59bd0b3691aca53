#pragma once

// The hourly report document and its short push summary. Pure functions.

#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "notifier/message.h"
#include "reporter/request_stats.h"
#include "samples/stores.h"

namespace vesk::reporter {

struct DiskUsage {
  std::string Mount;
  double Percent = 0;  // used / (used + available to unprivileged users) * 100
  double FreeGB = 0;   // available to unprivileged users, GiB, 1 decimal
};

struct SystemOverview {
  double CPUAvg = 0;  // 2 decimals
  double CPUMax = 0;
  double MemAvg = 0;  // 2 decimals
  double MemMax = 0;
  int64_t SampleCount = 0;
  double Load1 = 0, Load5 = 0, Load15 = 0;
  std::vector<DiskUsage> Disks;
};

struct svcSummary {
  std::string name;
  samples::ResourceSummary res;
};

// start and end are the local period bounds; generatedAt is local "now".
std::string BuildMarkdown(std::time_t start, std::time_t end,
                          const std::map<std::string, samples::ResourceSummary>& resources,
                          const std::map<std::string, LogSummary>& requests,
                          const SystemOverview& overview, const std::string& hostname,
                          std::time_t generatedAt);

std::string BuildBriefSummary(std::time_t start, std::time_t end,
                              const std::map<std::string, LogSummary>& requests,
                              const std::string& hostname, const SystemOverview& overview,
                              const std::string& reportPath);
// The brief summary as a robot message titled "vesk 告警".
notifier::Message summaryMessage(std::string brief);

// Share of 4xx and 5xx in percent, 2 decimals; 0 without requests.
double errorRate(const LogSummary& s);
// "2xx=120 / 4xx=3 / 5xx=1" (classes in byte order).
std::string statusClassLine(const std::map<std::string, int64_t>& classes);
// 1234567 -> "1,234,567"; -1234567 -> "-1,234,567".
std::string commaInt(int64_t n);
// commaInt of trunc(f + 0.5).
std::string commaIntF(double f);
// Stable sort by CPUAvg, descending; ties in name order.
std::vector<svcSummary> sortedByCPUAvg(const std::map<std::string, samples::ResourceSummary>& m);

}  // namespace vesk::reporter
