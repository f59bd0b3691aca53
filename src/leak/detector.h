#pragma once

// The leak detector: per-service trend fits over the sampler's process samples,
// their statuses for the console and reports, and the notice of a new leak.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "notifier/message.h"

namespace vesk::leak {

// The fitted trend of one metric.
struct MetricTrend {
  double Slope = 0;    // percentage points per minute, rounded to 4 decimals
  double R2 = 0;       // coefficient of determination, rounded to 4 decimals
  double Current = 0;  // value in the newest point, rounded to 2 decimals
  bool Leaking = false;
  double SinceTS = 0;  // sample time at which Leaking last turned true; 0 while not leaking
};

// The detector's view of one service.
struct LeakStatus {
  std::string Service;
  int64_t Samples = 0;
  MetricTrend CPU;
  MetricTrend Mem;
  double UpdatedTS = 0;
};

// {"slope":..,"r2":..,"current":..,"leaking":..,"since_ts":..}
std::string ToJSON(const MetricTrend& t);
// {"service":..,"samples":..,"cpu":{..},"mem":{..},"updated_ts":..}
std::string ToJSON(const LeakStatus& s);
// A JSON list of the statuses in the given order ("[]" when empty).
std::string ToJSON(const std::vector<LeakStatus>& list);

namespace internal {
// One sample in a service's window.
struct Point {
  double ts;
  double cpu;
  double mem;
};
// The plain sums of one least-squares fit, accumulated in index order.
struct Sums {
  double x = 0, y = 0, xx = 0, xy = 0, yy = 0;
};
struct Fit {
  Sums cpu, mem;
};
// The sums of both fits over n points, oldest first, x in minutes since p[0].
Fit fitWindow(const Point* p, size_t n);
}  // namespace internal

// The notice of a metric ("CPU" or "内存") of a service on host that turned leaking
// at ts (seconds since the epoch): a robot message titled
// "<host>: <service> <metric> 疑似泄漏 <slope>%/分钟", and for Alertmanager VeskLeak
// with the service and kind "cpu" or "mem".
notifier::Message leakNotice(const std::string& host, const std::string& service,
                             const std::string& metric, double slope, double r2, double current,
                             double ts = 0);

// Least-squares fit of ys over xs in one pass of plain double sums:
// (slope, r²); (0, 0) for fewer than two points or when all xs are equal; r² is 0
// when the ys do not vary.
std::pair<double, double> linreg(const std::vector<double>& xs, const std::vector<double>& ys);

// Watches each configured service for sustained linear growth of the CPU and memory
// shares of its processes over a time-bounded window.
//
// Thread-safe: one mutex guards the windows and statuses. Observe sets a new leak
// in the status and logs it under the lock, and hands its notice to the send
// function only after releasing it, so a slow channel never holds up sampling or
// the readers of Statuses, and send may call back into the detector. The
// configuration is read without locking and must not change.
class Detector {
 public:
  // Takes window length, minimum sample count, both slope thresholds, the minimum r²
  // and the notify flag from cfg->Leak; send may be empty. Reads the host name.
  Detector(std::shared_ptr<const config::Config> cfg, notifier::Send send);

  // One per-process sample: process name, command line, CPU share of the whole
  // machine and memory share in percent, sample time in epoch seconds. Samples of
  // processes that match no configured service, and samples with a value that is
  // not a finite number, are ignored.
  void Observe(const std::string& comm, const std::string& cmdline, double cpu, double mem,
               double ts);

  // A copy of every service's status, in service-name order.
  std::vector<LeakStatus> Statuses() const;

 private:
  using Point = internal::Point;
  // Oldest first; points before `head` are already evicted and are compacted away
  // once they make up half of the storage.
  struct Window {
    std::vector<Point> points;
    size_t head = 0;
    size_t size() const { return points.size() - head; }
  };

  // Adds the sample under the lock; returns the notices of metrics that turned leaking.
  std::vector<notifier::Message> record(const std::string& service, double cpu, double mem,
                                        double ts);
  // Returns the notice to send when the metric turned leaking.
  std::optional<notifier::Message> updateMetric(const std::string& service, const char* label,
                                                MetricTrend& trend, double slope, double r2,
                                                double current, double threshold, double ts);

  std::shared_ptr<const config::Config> cfg_;
  double windowS_;
  int64_t minN_;
  double memTh_;
  double cpuTh_;
  double minR2_;
  bool notify_;
  mutable std::mutex mu_;
  std::map<std::string, Window> windows_;
  std::map<std::string, LeakStatus> statuses_;
  notifier::Send send_;
  std::string host_;  // this host's name, for the notices
};

}  // namespace vesk::leak
