#pragma once

// In-memory sample stores: per-service process samples and whole-machine samples.
// Both are thread-safe (one mutex each, held for the whole of every operation)
// and hand out copies, so callers use results without locks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "config/config.h"

namespace vesk::samples {

// One measurement. JSON keys are the field names: {"TS":..,"CPU":..,"Mem":..}.
struct Sample {
  double TS = 0;   // seconds since the epoch, with fraction
  double CPU = 0;  // percent of the whole machine
  double Mem = 0;  // percent of physical memory
};

// A list handed out by the stores. nullopt is an absent list (JSON null): every
// operation that has nothing to copy returns nullopt, never a present empty list.
using Samples = std::optional<std::vector<Sample>>;

// Statistics of one service's samples over a time range; unrounded percents.
struct ResourceSummary {
  int64_t Count = 0;
  double CPUAvg = 0;
  double CPUP95 = 0;
  double CPUMax = 0;
  double MemAvg = 0;
  double MemP95 = 0;
  double MemMax = 0;
};

// Index rule: sorted copy, index = trunc(n*p/100) capped at n-1; 0 for no values.
double percentile(const std::vector<double>& values, double p);
// The same on values already sorted ascending (no copy).
double percentileSorted(const std::vector<double>& sorted, double p);

// JSON forms: {"TS":..,"CPU":..,"Mem":..}, a Samples list (null when absent), and
// {"count":..,"cpu_avg":..,"cpu_p95":..,"cpu_max":..,"mem_avg":..,"mem_p95":..,"mem_max":..}.
void writeJSON(json::Writer& w, const Sample& s);
void writeJSON(json::Writer& w, const Samples& list);
void writeJSON(json::Writer& w, const ResourceSummary& r);

// A bounded FIFO of samples: pushing beyond the capacity drops the oldest in O(1).
class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : cap_(capacity) {}
  void push(const Sample& s);
  size_t size() const { return buf_.size(); }
  // i-th oldest sample, 0 <= i < size().
  const Sample& at(size_t i) const { return buf_[(head_ + i) % buf_.size()]; }
  // Copy of the samples [first, size()) in order; nullopt when that is empty.
  Samples copyFrom(size_t first) const;

 private:
  // Invariants: buf_.size() <= cap_; while buf_ is shorter than cap_, head_ is 0 and
  // buf_ is in arrival order; once full, buf_ is a circle whose oldest sample is at
  // head_, and push overwrites it and advances head_.
  size_t cap_;
  std::vector<Sample> buf_;
  size_t head_ = 0;
};

// Per-service process samples, at most kMaxPerService per service (all processes
// of a service interleaved in one list, in arrival order).
class StatsStore {
 public:
  static constexpr size_t kMaxPerService = 3700;

  // The series map starts with an empty list under every configured service name.
  explicit StatsStore(std::shared_ptr<const config::Config> cfg);

  // Stores the sample under the service the process matches; drops it when none.
  void Record(const std::string& comm, const std::string& cmdline, double cpu, double mem,
              double ts);
  // Per service (every key, also those without samples): statistics of the
  // samples with from <= TS < to; an all-zero summary when there are none.
  std::map<std::string, ResourceSummary> Summarize(double from, double to) const;
  // Per service: its last n samples in order (nullopt when it has none).
  std::map<std::string, Samples> RecentSeries(int64_t n) const;

 private:
  std::shared_ptr<const config::Config> cfg;
  mutable std::mutex mu;
  std::map<std::string, SampleRing> series;
};

// Whole-machine samples, at most kMax.
class SysBuffer {
 public:
  static constexpr size_t kMax = 4000;

  void Append(double ts, double cpu, double mem);
  Samples Snapshot() const;                     // the whole list
  Samples Range(double from, double to) const;  // from <= TS < to
  Samples Recent(int64_t n) const;              // the last n (all if fewer)

 private:
  mutable std::mutex mu;
  SampleRing data{kMax};
};

std::shared_ptr<StatsStore> NewStatsStore(std::shared_ptr<const config::Config> cfg);
std::shared_ptr<SysBuffer> NewSysBuffer();

}  // namespace vesk::samples
