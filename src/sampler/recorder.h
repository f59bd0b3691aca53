#pragma once

// The flight recorder: the last minutes of the sampler's per-tick measurements of the
// processes that matter (the busiest by CPU and the largest by resident memory) and of
// the whole machine, so that an incident can show what led up to its trigger.

#include <array>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sampler/names.h"

namespace vesk::sampler {

// One process in one recorded tick.
struct RecordedProc {
  int32_t pid = 0;     // Linux pids stay below 2^22
  float cpu = 0;       // share of the whole machine, percent (as model::ProcMetric::CPU)
  uint32_t rssKB = 0;  // resident memory, KiB (saturates at 4 TiB)
  char comm[16] = {};  // the process name cut to 15 bytes, NUL-terminated
};

// What the sampler measured for one process in one tick: the recorder's input.
struct Measured {
  int64_t pid = 0;
  double cpu = 0;  // share of the whole machine, percent
  uint64_t rssKB = 0;
};

// Keeps the last N ticks in a ring allocated once by the constructor; recording a tick
// copies into it and allocates nothing (the selection scratch is the caller's vector).
//
// Thread-safety: Record is called by the sampling loop's thread (the sampler, inside
// SampleOnce). Frames may be called from any thread at any time; it returns a copy, so
// a capture never reads the ring while the loop writes it. One mutex guards the ring,
// held only to copy one tick in or the kept ticks out.
class FlightRecorder {
 public:
  static constexpr size_t kTopK = 10;  // per ordering: by CPU and by resident memory
  static constexpr size_t kMaxPerFrame = 2 * kTopK;

  // One recorded tick.
  struct Frame {
    double ts = 0;           // sample time, seconds since the epoch
    float sysCPU = 0;        // whole-machine CPU busy, percent of all cores
    uint32_t count = 0;      // entries of procs in use, ascending pid
    uint64_t sysUsedKB = 0;  // whole-machine used memory, KiB
    std::array<RecordedProc, kMaxPerFrame> procs{};
  };

  // Keeps the last `frames` ticks (at least one).
  explicit FlightRecorder(size_t frames);

  // Ticks needed to cover historySec seconds at one tick per intervalSec (at least 1 s).
  static size_t FramesFor(int64_t historySec, int64_t intervalSec);

  // Stores one tick, replacing the oldest when the ring is full: the kTopK processes of
  // sample with the highest CPU and the kTopK with the largest RSS (ties by lower pid;
  // a zero value never qualifies), named through names. Reorders sample.
  void Record(double ts, double sysCPU, uint64_t sysUsedKB, std::vector<Measured>& sample,
              NameCache& names);

  // Copies of the kept ticks with from < ts <= to, oldest first.
  std::vector<Frame> Frames(double from, double to) const;

  size_t Capacity() const { return ring_.size(); }

 private:
  mutable std::mutex mu_;
  std::vector<Frame> ring_;  // sized once; never reallocated
  size_t next_ = 0;          // slot the next tick goes to
  size_t used_ = 0;          // slots holding a tick
  Frame staged_;             // the tick being assembled, outside the lock
};

// history.csv: header time,pid,comm,cpu_pct,rss_kb; per tick, in time order, one row
// with pid 0 and comm "(system)" for the machine (cpu_pct of all cores, used memory)
// then one per recorded process by ascending pid; time in whole unix seconds.
std::string HistoryCSV(const std::vector<FlightRecorder::Frame>& frames);

// One CSV field: quoted (quotes doubled) when it holds a comma, a quote or a control
// character; control characters are written as \xNN.
std::string CSVField(std::string_view s);

}  // namespace vesk::sampler
