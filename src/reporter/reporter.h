#pragma once

// The hourly service report: drains the access logs at least every 30 s, writes
// <output_dir>/<YYYY-MM-DD>/<HH>.md for each full local hour (the second of two
// equal local hours when the clocks go back is <HH><UTC offset>.md, e.g.
// 02+0100.md), expires old date directories and optionally sends a brief summary
// to the robots.
//
// Thread-safety: Start runs the loop on a thread of its own; GenerateNow may be
// called from any thread, also concurrently. The reporter's mutex guards the
// collected records only; it is never held while an access log is opened or read,
// the sample stores are read or a report is rendered or written. Each log has a
// mutex of its own: a drain skips a log that another drain is still reading (a
// slow file), whose records that drain then adds.

#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/stop.h"
#include "base/worker.h"
#include "config/config.h"
#include "notifier/message.h"
#include "procfs/read.h"
#include "procfs/statfs.h"
#include "reporter/access_log.h"
#include "reporter/render.h"
#include "reporter/request_stats.h"
#include "reporter/sysinfo.h"
#include "samples/stores.h"

namespace vesk::reporter {

struct ReporterOptions {
  // Unset members take the real clock.
  base::Clock clock = base::Clock::Real();
  std::string procRoot = "/proc";  // load, memory, CPU and mount readings
  procfs::StatfsFunc statfs;       // disk usage of one mount point; null: statfs(2)
  // A mount whose statfs has not returned by then (a hung network file system) is
  // left out of the overview until that call returns.
  std::chrono::milliseconds statfsTimeout{3000};
  // Host name shown in reports; the machine's when unset.
  std::optional<std::string> hostname;
};

class Reporter {
 public:
  // Creates <output_dir>/.state and one tracker per configured access log.
  Reporter(std::shared_ptr<const config::Config> cfg, std::shared_ptr<samples::StatsStore> stats,
           std::shared_ptr<samples::SysBuffer> sysBuf, notifier::Send send,
           ReporterOptions options = {});
  // Stops the loop and waits for its thread.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Runs the loop on its own thread and returns at once. Only the first call starts.
  void Start();
  // Ends the loop at its next wait. Idempotent, from any thread; does not wait.
  void Stop();
  // The loop itself; blocks until Stop. Start calls it on a new thread.
  void Run();

  // Writes <date of the previous full hour>/<HH>-manual.md and returns its path.
  // Resources and system figures are those of the previous full hour; the request
  // figures are those collected since the last hourly report (the current hour so
  // far), aggregated from a copy that stays for the next hourly report.
  Result<std::string> GenerateNow();

  const std::string& OutputDir() const { return outputDir; }

  // The system figures of [from, to) from the given samples; momentary readings
  // when none falls in the range.
  SystemOverview BuildSystemOverview(const samples::Samples& samples, double from, double to);
  std::array<double, 3> loadAvg() const;
  std::vector<DiskUsage> diskUsages() const;

  // Steps of the loop, exposed for tests. drainLogs returns true when some log
  // still had a full read waiting.
  bool drainLogs();
  std::time_t nextHourBoundary() const;
  void generateReport(std::time_t boundary);
  void cleanupOldReports();

 private:
  struct Period {
    std::time_t start = 0, end = 0;
  };
  std::map<std::string, LogSummary> summaries(bool consume);
  std::string render(const Period& p, const std::map<std::string, LogSummary>& requests,
                     SystemOverview* overviewOut);
  // Drains repeatedly while some log still had a full read waiting (a backlog
  // larger than one read), discarding what was collected.
  void discardBacklog();

  std::shared_ptr<const config::Config> cfg;
  std::shared_ptr<samples::StatsStore> stats;
  std::shared_ptr<samples::SysBuffer> sysBuf;
  std::string hostname;
  std::string outputDir;
  std::string stateDir;
  int64_t retentionDays = 0;
  bool pushHourly = false;
  int64_t maxRecords = 0;
  notifier::Send send;
  struct TrackedLog {
    std::mutex mu;  // one reader at a time
    std::unique_ptr<LogTracker> tracker;
  };
  // Built by the constructor and never changed: read without a lock.
  std::map<std::string, std::vector<std::unique_ptr<TrackedLog>>> trackers;
  std::mutex mu;
  std::map<std::string, std::vector<Record>> records;
  std::map<std::string, bool> droppedWarned;

  base::Clock clock;
  std::string procRoot;
  procfs::CpuMeter cpuMeter;
  mutable procfs::StatfsProber statfsProber;
  base::Worker worker;  // last: stopped and joined before the members it uses go
};

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const config::Config> cfg,
                                      std::shared_ptr<samples::StatsStore> stats,
                                      std::shared_ptr<samples::SysBuffer> sysBuf,
                                      notifier::Send send, ReporterOptions options = {});

}  // namespace vesk::reporter
