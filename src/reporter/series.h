#pragma once

// CSV time series of the sample stores: every interval one row for the machine
// and one per configured service with samples, appended to
// <output_dir>/<YYYY-MM-DD>.csv (local date of the tick); day files older than
// the retention are deleted once per local day.
//
// Thread-safety: the loop runs on its own thread and alone touches the files;
// Stop may be called from any thread.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/stop.h"
#include "base/worker.h"
#include "config/config.h"
#include "samples/stores.h"

namespace vesk::reporter {

inline constexpr char kSeriesHeader[] =
    "timestamp,datetime,host,service,cpu_avg,cpu_max,mem_avg,mem_max,samples";

struct SeriesOptions {
  // Unset members take the real clock.
  base::Clock clock = base::Clock::Real();
  std::optional<std::string> hostname;  // the machine's when unset
};

// Commas become '_', line feeds and carriage returns blanks.
std::string sanitizeField(const std::string& text);

class SeriesWriter {
 public:
  SeriesWriter(std::shared_ptr<const config::Config> cfg,
               std::shared_ptr<samples::StatsStore> stats,
               std::shared_ptr<samples::SysBuffer> sysBuf, SeriesOptions options = {});
  // Stops the loop and waits for its thread.
  ~SeriesWriter();
  SeriesWriter(const SeriesWriter&) = delete;
  SeriesWriter& operator=(const SeriesWriter&) = delete;

  void Start();  // runs Run on a thread of its own; only the first call starts
  void Stop();   // idempotent; does not wait
  void Run();    // the loop; blocks until Stop

  // One tick at time t: the rows of [trunc(t) - interval, trunc(t)), then the
  // daily cleanup. Exposed for tests.
  void flush(double t);
  void maybeCleanup(double t);

 private:
  using Row = std::vector<std::string>;
  Row row(int64_t to, double t, const std::string& service, double cpuAvg, double cpuMax,
          double memAvg, double memMax, int64_t samples) const;
  void appendRows(double t, const std::vector<Row>& rows);

  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<samples::StatsStore> stats;
  std::shared_ptr<samples::SysBuffer> sysBuf;
  std::string hostname;
  std::string outputDir;
  int64_t interval = 0;  // seconds
  int64_t retentionDays = 0;
  std::string lastCleanupDay;

  base::Clock clock;
  base::Worker worker;  // last: stopped and joined before the members it uses go
};

std::shared_ptr<SeriesWriter> NewSeriesWriter(std::shared_ptr<const config::Config> cfg,
                                              std::shared_ptr<samples::StatsStore> stats,
                                              std::shared_ptr<samples::SysBuffer> sysBuf,
                                              SeriesOptions options = {});

}  // namespace vesk::reporter
