#pragma once

// Where the sampler's measurements come from: the /proc source, and the interface
// tests replace.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vesk::sampler {

// One reading of a process.
struct ProcReading {
  double RawCPU = 0;   // percent of one CPU since the previous reading on the same handle
  double Mem = 0;      // resident memory, percent of physical memory
  uint64_t RssKB = 0;  // resident memory, KiB
  double Seconds = 0;  // the time RawCPU covers; 0 on a first reading
  int64_t PPid = 0;    // the parent process
};

// A process whose CPU use is measured as the difference of two readings. Owned by
// the sampler; used from one thread only.
class ProcessHandle {
 public:
  virtual ~ProcessHandle() = default;
  // The first successful reading on a handle records the CPU times and gives RawCPU 0
  // and Seconds 0.
  // Nothing when the process is gone or its files cannot be read.
  virtual std::optional<ProcReading> Read() = 0;
};

// The machine measurements the sampler relies on. Used from one thread only.
class Source {
 public:
  virtual ~Source() = default;
  // Busy share of all CPUs since the previous call, 0..100 (idle and iowait are not
  // busy). The first call measures since boot.
  virtual std::optional<double> SystemCPU() = 0;
  // (MemTotal - MemFree - Buffers - Cached - SReclaimable) / MemTotal * 100.
  virtual std::optional<double> SystemMem() = 0;
  // MemTotal of the last successful memory reading, KiB; 0 before one.
  virtual uint64_t MemTotalKB() = 0;
  // The pids of the processes, in listing order; nothing when the listing fails.
  virtual std::optional<std::vector<int64_t>> Pids() = 0;
  // A handle for the pid; reading it may fail later. Never null.
  virtual std::unique_ptr<ProcessHandle> Open(int64_t pid) = 0;
  // The process name trimmed, "" when unreadable.
  virtual std::string Comm(int64_t pid) = 0;
  // The command line with NULs as blanks, trimmed; "" when unreadable.
  virtual std::string Cmdline(int64_t pid) = 0;
  // CPUs this process may run on.
  virtual int CPUCount() = 0;
};

// Reads <procRoot> (normally /proc). Process handles keep their stat file open and
// re-read it with pread; the descriptors are placed at 1024 and above so that code
// using select() keeps the low numbers, and the soft RLIMIT_NOFILE is raised (up to
// 65536, never past the hard limit) when more are needed. When no descriptor can be
// kept a handle opens, reads and closes its file on every reading. A pid that is
// reused by a new process is noticed by its start time: the next reading starts
// afresh (RawCPU 0) instead of subtracting the old process's CPU times.
struct ProcfsOptions {
  std::function<double()> monoClock;  // seconds, steady; times the CPU deltas (null = real)
  int64_t maxKeptFds = -1;            // cap on this source's kept descriptors; -1 = limit only
};
std::unique_ptr<Source> NewProcfsSource(const std::string& procRoot = "/proc",
                                        ProcfsOptions options = {});

// How many process descriptors the procfs sources of this process keep open (tests,
// benchmarks).
int64_t KeptDescriptors();

}  // namespace vesk::sampler
