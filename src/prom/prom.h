#pragma once

// The /metrics answer: vesk's own counters and the state of each subsystem in
// the Prometheus text format. Called from web worker threads.

#include <string>

namespace vesk::leak {
class Detector;
}
namespace vesk::metrics {
class Collector;
class Engine;
}  // namespace vesk::metrics
namespace vesk::samples {
class StatsStore;
class SysBuffer;
}  // namespace vesk::samples
namespace vesk::threat {
class Scanner;
}

namespace vesk::prom {

// What /metrics reads; any pointer may be null (subsystem disabled).
struct Sources {
  const samples::StatsStore* stats = nullptr;
  const samples::SysBuffer* sysBuf = nullptr;
  const leak::Detector* leakDet = nullptr;
  const metrics::Collector* metCol = nullptr;
  const metrics::Engine* metEng = nullptr;
  const threat::Scanner* threat = nullptr;
};

// The Prometheus text exposition (format 0.0.4) of the daemon's state: the latest
// metrics snapshot, system and per-service samples, leak trends, active alerts,
// threat findings, the process-wide counters and vesk_build_info. Base units:
// bytes, seconds, ratios 0-1.
std::string Render(const Sources& src);

}  // namespace vesk::prom
