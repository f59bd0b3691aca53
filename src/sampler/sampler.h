#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/model.h"
#include "sampler/source.h"

namespace vesk::sampler {

// Called once per tick with the whole machine's CPU and memory percent.
using SysHook = std::function<void(double ts, double cpu, double mem)>;
// Called once per measured process per tick.
using ProcHook = std::function<void(int64_t pid, const std::string& comm,
                                    const std::string& cmdline, double cpu, double mem, double ts)>;

using Metrics = std::map<int64_t, model::ProcMetric>;

struct Settings {
  int64_t intervalSec = 1;  // kept for reference; the loop owns the timing
  int64_t windowSec = 3;    // window length in samples
  double sysCPUth = 0;
  double sysMemth = 0;
  double procCPUth = 0;
  double procMemth = 0;
};

// The daemon's sensor: one SampleOnce per tick measures the machine and every
// process, keeps a sliding window of each measurement, feeds the hooks, and returns a
// trigger when a measurement stayed at or above its threshold for a whole window.
//
// Not thread-safe: every call, including GetComm/GetCmdline, must come from the one
// thread that drives the loop. The hooks run on that thread inside SampleOnce.
class Sampler {
 public:
  // Measures the real machine through <procRoot>.
  static std::unique_ptr<Sampler> New(int64_t intervalSec, int64_t windowSec, double sysCPUth,
                                      double sysMemth, double procCPUth, double procMemth,
                                      const std::string& procRoot = "/proc");

  // Takes one discarded system reading and one discarded reading of every listed
  // process, so the first tick measures from construction. clock gives the sample
  // time in seconds since the epoch (default: the real clock).
  Sampler(Settings settings, std::unique_ptr<Source> source,
          std::function<double()> clock = nullptr);

  Sampler(const Sampler&) = delete;
  Sampler& operator=(const Sampler&) = delete;

  // One tick: measure, append to the windows, call the hooks, forget processes
  // absent for more than 30 s, and judge.
  std::optional<model::TriggerEvent> SampleOnce();

  // The first of system_cpu, system_mem, process_cpu, process_mem whose windows are
  // full and all at or above the threshold.
  std::optional<model::TriggerEvent> judge(const Metrics& metrics, double sysCPU, double sysMem,
                                           double ts) const;

  // At most n pids of metrics, highest CPU (or memory) first; ties by ascending pid.
  static std::vector<int64_t> topN(const Metrics& metrics, size_t n, bool byCPU);

  // The process name / command line, read once per tracked pid and then served from
  // the cache until the pid is forgotten. "" when unreadable. A pid the sampler does
  // not track is read but not cached.
  std::string GetComm(int64_t pid);
  std::string GetCmdline(int64_t pid);

  // Processes with windows (measured at least once and not yet forgotten).
  int64_t TrackedProcs() const;

  double NumCPU() const { return numCPU_; }

  SysHook OnSysSample;
  ProcHook OnProcSample;

 private:
  struct Tracked {
    double lastSeen = 0;
    std::unique_ptr<ProcessHandle> handle;
    bool hasWindow = false;
    std::vector<double> cpu;  // oldest first
    std::vector<double> mem;
    std::optional<std::string> comm;
    std::optional<std::string> cmdline;
  };

  void push(std::vector<double>& window, double v) const;
  bool full(const std::vector<double>& window, double threshold) const;

  Settings s_;
  std::unique_ptr<Source> source_;
  std::function<double()> clock_;
  double numCPU_ = 1;
  std::vector<double> sysCPUWin_;
  std::vector<double> sysMemWin_;
  std::map<int64_t, Tracked> procs_;
  int64_t windows_ = 0;  // entries of procs_ with hasWindow
};

}  // namespace vesk::sampler
