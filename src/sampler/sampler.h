#pragma once

// The per-second sampler: measurements of the machine and of every process, and
// the windows that turn them into triggers.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "sampler/names.h"
#include "sampler/recorder.h"
#include "sampler/source.h"

namespace vesk::sampler {

// Called once per tick with the whole machine's CPU and memory percent.
using SysHook = std::function<void(double ts, double cpu, double mem)>;
// Called once per measured process per tick.
using ProcHook = std::function<void(int64_t pid, const std::string& comm,
                                    const std::string& cmdline, double cpu, double mem, double ts)>;

// What the sampler hands out on every tick; either may be unset.
struct Hooks {
  SysHook sys;
  ProcHook proc;
};

using Metrics = std::map<int64_t, model::ProcMetric>;

// Asked for each matching kind in turn, in the judgement's order; the first kind it
// admits becomes the tick's trigger. Null admits every kind.
using Admit = std::function<bool(std::string_view kind)>;

struct Settings {
  int64_t intervalSec = 1;  // the loop owns the timing; a first reading must cover it
  int64_t windowSec = 3;    // window length in samples
  double sysCPUth = 0;
  double sysMemth = 0;
  double procCPUth = 0;
  double procMemth = 0;
  // The daemon's own process (0: this process). It and its descendants are never
  // suspects.
  int64_t selfPid = 0;
};

// The daemon's sensor: one SampleOnce per tick measures the machine and every
// process, keeps a sliding window of each measurement, feeds the hooks, and returns a
// trigger when a measurement stayed at or above its threshold for a whole window.
// A process's CPU share is of the whole machine, at most 100; its first value comes
// from a reading that covers a whole interval (a shorter one only restarts the
// measurement). The daemon's own process and its descendants, found through the
// parent pids of the last readings, are measured like any other but never suspects.
//
// Not thread-safe: every call must come from the one thread that drives the loop. The
// hooks run on that thread inside SampleOnce. The name cache is shared with the
// incident steps on that same thread: the sampler tracks a pid in it while it keeps
// the pid's windows and forgets it with them. The flight recorder is written on that
// thread too and may be read from any other (see recorder.h).
class Sampler {
 public:
  // Measures the real machine through <procRoot>.
  static std::unique_ptr<Sampler> New(Settings settings, Hooks hooks,
                                      std::shared_ptr<NameCache> names,
                                      const std::string& procRoot = "/proc");

  // Takes one discarded system reading and one discarded reading of every listed
  // process, so the first tick measures from construction. names null: a cache that
  // reads through source. clock gives the sample time in seconds since the epoch
  // (default: the real clock).
  Sampler(Settings settings, std::unique_ptr<Source> source, Hooks hooks = {},
          std::shared_ptr<NameCache> names = nullptr, std::function<double()> clock = nullptr);

  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // One tick: measure, append to the windows, call the hooks, forget processes
  // absent for more than 30 s, and judge.
  std::optional<model::TriggerEvent> SampleOnce(const Admit& admit = nullptr);

  // The first of system_cpu, system_mem, process_cpu, process_mem that matches and
  // that admit takes. A system kind matches when its window is full and all at or
  // above the threshold; its suspects are the five highest processes. A process kind
  // matches when such a process exists; its suspects are all of them. The daemon's
  // own processes are left out of both.
  std::optional<model::TriggerEvent> judge(const Metrics& metrics, double sysCPU, double sysMem,
                                           double ts, const Admit& admit = nullptr) const;

  // At most n pids of metrics, highest CPU (or memory) first; ties by ascending pid;
  // pids that skip names are left out.
  static std::vector<int64_t> topN(const Metrics& metrics, size_t n, bool byCPU,
                                   const std::function<bool(int64_t)>& skip = nullptr);

  // True for the daemon's own process and its descendants as of the last readings.
  bool ownProcess(int64_t pid) const;

  // The names of the tracked processes.
  NameCache& Names() { return *names_; }

  // From the next tick on, every tick ends by recording its measurements in rec (null:
  // no more). Call between ticks.
  void SetRecorder(std::shared_ptr<FlightRecorder> rec);

  // Processes with windows (measured at least once and not yet forgotten).
  int64_t TrackedProcs() const;

  double NumCPU() const { return numCPU_; }

 private:
  // One tracked pid. Invariants: cpu and mem hold at most windowSec values each,
  // oldest first, and have the same length; hasWindow turns true with the first
  // measurement (the reading at listing only primes the handle, and so does a reading
  // over less than an interval before it) and never back.
  struct Tracked {
    double lastSeen = 0;
    std::unique_ptr<ProcessHandle> handle;
    int64_t ppid = 0;  // from the last successful reading
    bool hasWindow = false;
    std::vector<double> cpu;  // oldest first
    std::vector<double> mem;
  };

  void push(std::vector<double>& window, double v) const;
  bool full(const std::vector<double>& window, double threshold) const;

  Settings s_;
  std::unique_ptr<Source> source_;
  Hooks hooks_;
  std::shared_ptr<NameCache> names_;
  std::function<double()> clock_;
  double numCPU_ = 1;
  int64_t selfPid_ = 0;
  double minFirstSec_ = 0;  // the least time a process's first value may cover
  // The machine's windows: at most windowSec values each, oldest first.
  std::vector<double> sysCPUWin_;
  std::vector<double> sysMemWin_;
  // Every listed pid not yet absent for 30 s; the name cache tracks the same pids.
  std::map<int64_t, Tracked> procs_;
  int64_t windows_ = 0;  // always the number of entries of procs_ with hasWindow
  std::shared_ptr<FlightRecorder> recorder_;
  std::vector<Measured> measured_;  // this tick's processes for the recorder; capacity kept
};

}  // namespace vesk::sampler
