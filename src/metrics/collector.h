#pragma once

// The system metrics collector: one Snapshot of the machine per collection and a
// bounded history of them. Collect runs on the metrics loop; readers take copies.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/parse.h"
#include "metrics/snapshot.h"
#include "procfs/statfs.h"

namespace vesk::metrics {

struct CollectorOptions {
  std::string procRoot = "/proc";
  procfs::StatfsFunc statfs;  // null: procfs::systemStatfs
  // A mount whose statfs has not returned by then (a hung network file system) is
  // left out, and left out without a new call until that call returns.
  std::chrono::milliseconds statfsTimeout{3000};
  std::function<int64_t()> clockNanos;  // wall clock, ns since the epoch; null: real
};

// Turns the /proc counters into one snapshot per Collect, with per-second rates
// since the previous call, and keeps the latest snapshot and a bounded history in
// memory. Collect is meant for one task (concurrent calls are serialised); Latest
// and History may be called from any thread at any time, never wait for a
// collection in progress, and return references to immutable snapshots.
class Collector {
 public:
  // histSize below 1 means 360.
  explicit Collector(int64_t histSize, CollectorOptions options = {});
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Never fails: unreadable sources give zero values and empty lists.
  SnapshotPtr Collect();
  // Null before the first Collect.
  SnapshotPtr Latest() const;
  // Oldest first; empty before the first Collect.
  std::vector<SnapshotPtr> History() const;
  int64_t HistSize() const { return histSize_; }

 private:
  struct RawState {
    double t = 0;
    procfs::CPUTimes cpu;
    std::map<std::string, procfs::CPUTimes> cores;
    uint64_t ctxt = 0, intr = 0;
    std::map<std::string, DiskRaw> disks;
    std::map<std::string, NetRaw> nets;
    uint64_t swapIn = 0, swapOut = 0, oomKill = 0;
    bool valid = false;
  };

  std::string path(const char* rel) const;
  std::vector<DiskUsage> collectDiskUsage();
  ProcStats collectProcs() const;

  const CollectorOptions opts_;
  const int64_t histSize_;
  std::mutex collectMu_;  // serialises Collect calls; readers never take it
  procfs::StatfsProber prober_;

  mutable std::mutex mu_;  // guards prev_, latest_, history_
  RawState prev_;
  SnapshotPtr latest_;
  std::vector<SnapshotPtr> history_;
};

}  // namespace vesk::metrics
