#pragma once

// The records that cross areas: a trigger, an incident record (meta.jsonl), a
// hotspot. Plain values.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::model {

struct ProcMetric {
  double CPU = 0;     // share of the whole machine, percent
  double Mem = 0;     // resident memory, percent of physical memory
  double RawCPU = 0;  // percent of one CPU
};

struct TriggerEvent {
  std::string Kind;  // system_cpu, system_mem, process_cpu, process_mem
  double Timestamp = 0;
  double SystemCPU = 0;
  double SystemMem = 0;
  std::vector<int64_t> SuspectPIDs;
  std::map<int64_t, ProcMetric> ProcessMetrics;  // not serialised
};

// The incident record kept in meta.jsonl. Map keys are decimal pids.
struct IncidentMeta {
  std::string Kind;
  double Timestamp = 0;
  std::string Datetime;
  std::string Hostname;
  double SystemCPU = 0;
  double SystemMem = 0;
  std::vector<int64_t> SuspectPIDs;
  std::map<std::string, ProcMetric> SuspectMetrics;
  std::map<std::string, std::string> SuspectLangs;
  std::map<std::string, std::string> SuspectServices;
  std::map<std::string, std::string> SuspectHotspots;
  std::string Status;
  bool Degraded = false;
  double ElapsedSec = 0;
};

// The hottest code location of one suspect.
struct Hotspot {
  std::string Kind;  // cpu or mem
  std::string Func;
  std::string Location;
  std::string Evidence;
};

std::string ToJSON(const ProcMetric& m);
// One line without the newline. std::map keeps the pid keys in byte order.
std::string ToJSON(const IncidentMeta& m);
// Accepts any JSON object with these keys; missing keys stay zero.
Result<IncidentMeta> ParseIncidentMeta(const std::string& text);

}  // namespace vesk::model
