#pragma once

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

namespace vesk::metrics {

// The figures of one statfs(2) call.
struct FsStats {
  uint64_t bsize = 0;
  uint64_t blocks = 0;
  uint64_t bfree = 0;   // free blocks
  uint64_t bavail = 0;  // free blocks available to unprivileged users
  uint64_t files = 0;
  uint64_t ffree = 0;
};
// Measures one mount point; nothing on failure. Called from helper threads and
// possibly after the collector is gone, so it must own whatever it uses.
using StatfsFunc = std::function<std::optional<FsStats>(const std::string& mountPoint)>;

// statfs(2) itself.
std::optional<FsStats> systemStatfs(const std::string& mountPoint);

// File-system types that are never reported (pseudo, memory-backed, overlay...).
bool skippedFsType(const std::string& fstype);

struct CollectorOptions {
  std::string procRoot = "/proc";
  StatfsFunc statfs;  // null: systemStatfs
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
    CPUTimes cpu;
    std::map<std::string, CPUTimes> cores;
    uint64_t ctxt = 0, intr = 0;
    std::map<std::string, DiskRaw> disks;
    std::map<std::string, NetRaw> nets;
    uint64_t swapIn = 0, swapOut = 0, oomKill = 0;
    bool valid = false;
  };
  class StatfsProber;

  std::string path(const char* rel) const;
  std::vector<DiskUsage> collectDiskUsage();
  ProcStats collectProcs() const;

  const CollectorOptions opts_;
  const int64_t histSize_;
  std::mutex collectMu_;                  // serialises Collect calls; readers never take it
  std::unique_ptr<StatfsProber> prober_;  // guarded by collectMu_

  mutable std::mutex mu_;  // guards prev_, latest_, history_
  RawState prev_;
  SnapshotPtr latest_;
  std::vector<SnapshotPtr> history_;
};

}  // namespace vesk::metrics
