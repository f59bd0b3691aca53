#pragma once

// Momentary system readings for the report's system overview. procRoot is "/proc"
// outside tests.

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "reporter/render.h"

namespace vesk::reporter {

// The three load averages; all 0 when they cannot be read.
std::array<double, 3> readLoadAvg(const std::string& procRoot);

// Used memory percent: (MemTotal - MemFree - Buffers - Cached - SReclaimable) / MemTotal.
std::optional<double> readMemPercent(const std::string& procRoot);

// Mounted device-backed file systems, in mount-table order, with their usage.
// Pseudo file systems (the "nodev" types of <procRoot>/filesystems) and devices
// named "none" are left out; a mount point whose usage cannot be read is skipped.
std::vector<DiskUsage> readDiskUsages(const std::string& procRoot);

// Whole-machine CPU busy percent since the previous reading (idle and iowait are
// not busy). The first reading is taken at construction. Thread-safe.
class CpuMeter {
 public:
  explicit CpuMeter(std::string procRoot);
  // Percent since the previous call (or construction); nullopt when /proc/stat
  // cannot be read.
  std::optional<double> Percent();

 private:
  struct Times {
    uint64_t busy = 0, total = 0;
  };
  std::optional<Times> read() const;

  std::string procRoot_;
  std::mutex mu_;
  std::optional<Times> prev_;
};

}  // namespace vesk::reporter
