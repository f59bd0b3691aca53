#pragma once

// The system metrics of one collection and their JSON form.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"

namespace vesk::metrics {

// One system metrics collection. Percentages run from 0 to 100; rates and
// percentages are rounded half up to two decimals and never negative.

struct CPUStats {
  double User = 0;
  double System = 0;
  double Nice = 0;
  double Idle = 0;
  double Iowait = 0;
  double IRQ = 0;
  double SoftIRQ = 0;
  double Steal = 0;
  double Used = 0;  // 100 minus the rounded Idle: I/O wait counts as used
};

struct CoreStat {
  std::string Name;  // cpu0, cpu1, ...
  double Used = 0;
  double Iowait = 0;
};

struct LoadStats {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
  int64_t Running = 0;
  int64_t Total = 0;
  int64_t NumCPU = 0;  // per-core lines of /proc/stat
};

struct ContextStat {
  double ContextSwitchesPerSec = 0;
  double InterruptsPerSec = 0;
};

struct MemStats {
  uint64_t TotalBytes = 0;
  uint64_t AvailableBytes = 0;
  uint64_t FreeBytes = 0;
  uint64_t UsedBytes = 0;
  uint64_t BuffCacheBytes = 0;
  double UsedPct = 0;
  double AvailablePct = 0;
};

struct SwapStats {
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;
  double UsedPct = 0;
  double SiPerSec = 0;  // pages swapped in per second
  double SoPerSec = 0;
};

struct DiskUsage {
  std::string Mount;  // the real path (the octal escapes of /proc/mounts decoded)
  std::string Fstype;
  uint64_t TotalBytes = 0;
  uint64_t UsedBytes = 0;  // all blocks not free
  uint64_t FreeBytes = 0;  // blocks available to unprivileged users
  double UsedPct = 0;
  double FreePct = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesFree = 0;
  double InodeFreePct = 0;
};

struct DiskIO {
  std::string Device;
  double ReadsPerSec = 0;
  double WritesPerSec = 0;
  double ReadKBPerSec = 0;
  double WriteKBPerSec = 0;
  double AwaitMs = 0;  // mean milliseconds per completed request
  double UtilPct = 0;  // busy share of wall time, at most 100
};

struct NetStat {
  std::string Iface;
  double RxBytesPerSec = 0;
  double TxBytesPerSec = 0;
  double RxPktsPerSec = 0;
  double TxPktsPerSec = 0;
  double RxErrsPerSec = 0;
  double TxErrsPerSec = 0;
  double RxDropPerSec = 0;
  double TxDropPerSec = 0;
};

struct TCPStats {
  int64_t Established = 0;
  int64_t TimeWait = 0;
  int64_t CloseWait = 0;
  int64_t Total = 0;  // every socket line of tcp and tcp6, listening ones included
};

struct ProcStats {
  int64_t Total = 0;
  int64_t Zombie = 0;
  int64_t Running = 0;
};

struct FDStats {
  uint64_t Allocated = 0;
  uint64_t Max = 0;
  double UsagePct = 0;
};

struct OOMStats {
  uint64_t KillTotal = 0;
  uint64_t KillDelta = 0;  // kills since the previous collection
};

struct Snapshot {
  double Timestamp = 0;  // seconds since the epoch, with fraction
  double UptimeSec = 0;
  CPUStats CPU;
  std::vector<CoreStat> Cores;  // sorted by name in byte order (cpu10 before cpu2)
  LoadStats Load;
  ContextStat Context;
  MemStats Mem;
  SwapStats Swap;
  std::vector<DiskUsage> Disks;         // /proc/mounts order
  std::vector<metrics::DiskIO> DiskIO;  // sorted by device
  std::vector<NetStat> Net;             // sorted by interface, lo left out
  TCPStats TCP;
  ProcStats Procs;
  FDStats FD;
  OOMStats OOM;
  bool Warming = false;  // no usable previous counters: every rate is 0
};

// Stored snapshots are never changed; readers share them without locking.
using SnapshotPtr = std::shared_ptr<const Snapshot>;

// Writes one snapshot into a larger document.
void WriteJSON(json::Writer& w, const Snapshot& s);
// Compact JSON with the keys in declaration order; an empty cores, disks,
// disk_io or net list is written as null.
std::string ToJSON(const Snapshot& s);
// A list of snapshots; null when empty (nothing collected yet).
std::string ToJSON(const std::vector<SnapshotPtr>& history);

}  // namespace vesk::metrics
