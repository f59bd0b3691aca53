/*
 * Runs a worker that keeps pulling new access-log records from one LogTracker per configured log
 * into per-service buffers, and at each local hour boundary writes a Markdown report for the hour
 * before, optionally pushes a brief summary and prunes old date directories. The buffers and
 * droppedWarned are shared under mu between the worker and GenerateNow callers; each tracker has
 * its own mutex, taken with try_lock so two drains never read one log at once. Start-up first
 * throws away the backlog. GenerateNow writes a "-manual" file from a copy of the buffers, leaving
 * them for the next hourly report.
 */
#include "reporter/reporter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "base/fs.h"
#include "base/host.h"
#include "base/round.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "logging/logging.h"

namespace vesk::reporter {

namespace {

// Upper bound of start-up drains spent skipping a backlog (each reads at most
// one chunk per log).
constexpr int kMaxBacklogDrains = 1000;

// The file name of the report of the hour starting at start: "HH" + suffix +
// ".md". When the clocks go back, the same local hour comes twice; the second one
// carries its UTC offset ("02+0100.md") so that it does not replace the first.
std::string reportFileName(std::time_t start, const char* suffix) {
  std::string hour = base::formatLocal(start, "%H");
  // If the hour before formats to the same date and hour, this is the repeated hour after the
  // clocks went back, so the UTC offset is added.
  if (base::formatLocal(start - 3600, "%Y-%m-%d %H") == base::formatLocal(start, "%Y-%m-%d %H")) {
    hour += base::formatLocal(start, "%z");
  }
  return hour + suffix + ".md";
}

// Writes the file through a temporary sibling and a rename, so that readers
// (the web console lists *.md) never see half a report. The temporary name is
// unique per call, as several report requests may write the same file at once.
// Mode 0640: reports name access-log paths and client addresses, so not for every
// local user, but like the logs they are the operators' reading.
Status writeReportFile(const std::string& path, const std::string& text) {
  // The process id and a counter shared by all calls make each temporary name distinct, across
  // processes and across concurrent calls in this one.
  static std::atomic<uint64_t> seq{0};
  std::string tmp = path + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(++seq);
  // On failure the partial temporary file is removed and the error text names the target path
  // instead of the temporary one.
  if (Status err = base::writeNewFile(tmp, text, base::kGroupFile); !err.ok()) {
    ::unlink(tmp.c_str());
    return Status::Fail(base::replaceAll(err.error(), tmp, path));
  }
  // The temporary file sits in the same directory, so the rename replaces any existing report in
  // one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Status::Fail("rename " + path + ": " + std::strerror(e));
  }
  return Status::Ok();
}

double wholeSeconds(double t) { return std::floor(t); }

}  // namespace

Reporter::Reporter(std::shared_ptr<const config::Config> c, std::shared_ptr<samples::StatsStore> s,
                   std::shared_ptr<samples::SysBuffer> b, notifier::Send cb,
                   ReporterOptions options)
    : cfg(std::move(c)),
      stats(std::move(s)),
      sysBuf(std::move(b)),
      send(std::move(cb)),
      clock(options.clock.orReal()),
      procRoot(options.procRoot),
      cpuMeter(options.procRoot),
      statfsProber(options.statfs, options.statfsTimeout,
                   [](const std::string& m) { logging::Write(logging::Level::Warning, m); }) {
  // A hostname given in the options takes precedence over the system's.
  hostname = options.hostname ? *options.hostname : base::hostName();
  if (cfg) {
    outputDir = cfg->Report.OutputDir;
    retentionDays = cfg->Report.RetentionDays;
    pushHourly = cfg->Report.PushHourly;
    maxRecords = cfg->Report.MaxRecordsPerService;
  }
  // State files live under ".state", which cleanupOldReports skips because of its leading dot.
  stateDir = base::joinPath(outputDir, ".state");
  (void)base::mkdirAll(stateDir, base::kPrivateDir);
  if (!cfg) return;
  for (const auto& svc : cfg->Services)
    for (const auto& al : svc.AccessLogs) {
      auto t = std::make_unique<TrackedLog>();
      t->tracker = NewLogTracker(stateDir, al.Path, al.Format, al.Regex);
      // Trackers are grouped by service name; services sharing a name add to one list.
      trackers[svc.Name].push_back(std::move(t));
    }
}

// The worker is joined before the members it uses are destroyed.
Reporter::~Reporter() { worker.StopAndJoin(); }

void Reporter::Start() {
  // A second Start is refused by the worker and changes nothing.
  (void)worker.Start([this](const base::StopSignal&) { Run(); }, nullptr,
                     [](const std::string& why) { logging::Errorf("reporter stopped: %s", why); });
}

void Reporter::Stop() { worker.Stop(); }

void Reporter::Run() {
  discardBacklog();
  std::time_t lastReported = 0;
  while (!worker.Signal().Stopped()) {
    drainLogs();
    std::time_t boundary = nextHourBoundary();
    // A report made in the last second before its hour must not be made again
    // (with the records already taken) right after the hour.
    if (boundary <= lastReported) boundary = base::nextLocalHour(static_cast<double>(lastReported));
    // The wait is clamped to 1..30 seconds, so logs are drained at least every 30 seconds and each
    // pass reads only what recently arrived.
    double wait = static_cast<double>(boundary) - clock.Wall();
    if (wait < 1) wait = 1;
    if (wait > 30) wait = 30;
    if (clock.Wait(worker.Signal(), wait)) return;
    // An early wake-up only loops again; e.g. boundary 11:00:00 and now 10:59:45 waits 15 s, then
    // 11:00:00 passes the check against 10:59:59.
    if (clock.Wall() < static_cast<double>(boundary) - 1) continue;
    // A last drain picks up the records written just before the hour.
    drainLogs();
    generateReport(boundary);
    lastReported = boundary;
    cleanupOldReports();
  }
}

// Records read at start-up are cleared, not reported; draining repeats while some tracker stopped
// at its per-read limit.
void Reporter::discardBacklog() {
  for (int i = 0; i < kMaxBacklogDrains; ++i) {
    bool more = drainLogs();
    {
      std::lock_guard lock(mu);
      records.clear();
    }
    if (!more || worker.Signal().Stopped()) return;
  }
}

bool Reporter::drainLogs() {
  bool more = false;
  for (auto& [name, list] : trackers) {
    for (auto& t : list) {
      std::unique_lock reading(t->mu, std::try_to_lock);
      // Records are appended under mu only after the tracker lock is released, so a slow read
      // never blocks other users of the buffers.
      if (!reading.owns_lock()) continue;  // another drain is reading it and adds its records
      std::vector<Record> got = t->tracker->ReadNew();
      more = more || t->tracker->lastReadFull();
      reading.unlock();
      std::lock_guard lock(mu);
      std::vector<Record>& dst = records[name];
      if (dst.empty()) {
        dst = std::move(got);
      } else {
        dst.insert(dst.end(), std::make_move_iterator(got.begin()),
                   std::make_move_iterator(got.end()));
      }
      // Only the newest maxRecords stay, e.g. a cap of 100000 and 100500 buffered records drop the
      // first 500. The warning is given once per service until summaries(true) clears
      // droppedWarned.
      if (maxRecords > 0 && static_cast<int64_t>(dst.size()) > maxRecords) {
        dst.erase(dst.begin(), dst.end() - maxRecords);
        if (!droppedWarned[name]) {
          logging::Warnf("service %s log records exceed cap %d, dropping oldest", name, maxRecords);
          droppedWarned[name] = true;
        }
      }
    }
  }
  return more;
}

std::time_t Reporter::nextHourBoundary() const { return base::nextLocalHour(clock.Wall()); }

std::map<std::string, LogSummary> Reporter::summaries(bool consume) {
  std::vector<std::pair<std::string, std::vector<Record>>> taken;
  if (!cfg) return {};
  {
    std::lock_guard lock(mu);
    std::set<std::string> seen;
    for (const auto& svc : cfg->Services) {
      // Only services with access logs are summarised, each name once; a service with none
      // buffered still gets a summary of an empty list, so the report says "no new records".
      if (svc.AccessLogs.empty() || !seen.insert(svc.Name).second) continue;
      auto it = records.find(svc.Name);
      std::vector<Record> list;
      if (it != records.end()) {
        // Consuming moves the records out for the hourly report; otherwise they are copied and
        // stay for that report.
        if (consume) {
          list = std::move(it->second);
          it->second.clear();
        } else {
          list = it->second;
        }
      }
      taken.emplace_back(svc.Name, std::move(list));
    }
    if (consume) droppedWarned.clear();
  }
  std::map<std::string, LogSummary> out;
  // Aggregation runs after mu is released.
  for (const auto& [name, list] : taken) out[name] = Aggregate(list, 10);
  return out;
}

std::string Reporter::render(const Period& p, const std::map<std::string, LogSummary>& requests,
                             SystemOverview* overviewOut) {
  // System and resource figures cover samples from start up to but not including end.
  double from = static_cast<double>(p.start), to = static_cast<double>(p.end);
  SystemOverview overview =
      BuildSystemOverview(sysBuf ? sysBuf->Snapshot() : std::nullopt, from, to);
  std::map<std::string, samples::ResourceSummary> resources;
  if (stats) resources = stats->Summarize(from, to);
  std::time_t generatedAt = static_cast<std::time_t>(wholeSeconds(clock.Wall()));
  std::string text =
      BuildMarkdown(p.start, p.end, resources, requests, overview, hostname, generatedAt);
  // The same overview is handed back, so the push summary quotes the report's own numbers.
  if (overviewOut) *overviewOut = std::move(overview);
  return text;
}

void Reporter::generateReport(std::time_t boundary) {
  double now = clock.Wall();
  // Run may report up to one second before the boundary; raising now to it makes the period end at
  // the boundary, e.g. boundary 11:00 and now 10:59:59.4 give 10:00 to 11:00 instead of 09:00 to
  // 10:00.
  if (now < static_cast<double>(boundary)) now = static_cast<double>(boundary);
  Period p;
  p.end = base::startOfLocalHour(static_cast<std::time_t>(wholeSeconds(now)));
  p.start = p.end - 3600;
  // Records are taken before the write, so a failed write still consumes them.
  std::map<std::string, LogSummary> requests = summaries(true);
  SystemOverview overview;
  std::string text = render(p, requests, &overview);
  // The directory follows the start's date, so the 23:00 to 00:00 report files under the earlier
  // day.
  std::string dir = base::joinPath(outputDir, base::dateText(p.start));
  std::string path = base::joinPath(dir, reportFileName(p.start, ""));
  (void)base::mkdirAll(dir);
  if (Status err = writeReportFile(path, text); !err.ok()) {
    logging::Warnf("write report failed: %v", err.error());
    return;
  }
  logging::Infof("hourly report generated: %s", path);
  if (pushHourly && send) {
    // A failing push is logged only, so the worker loop keeps running.
    try {
      send(summaryMessage(BuildBriefSummary(p.start, p.end, requests, hostname, overview, path)));
    } catch (const std::exception& e) {
      logging::Warnf("report push failed: %s", std::string(e.what()));
    }
  }
}

// Covers the last complete local hour, but the request figures are whatever is buffered since the
// last hourly report, with no time filter. The "-manual" suffix keeps it from replacing the hourly
// file; repeated calls overwrite the same manual file.
Result<std::string> Reporter::GenerateNow() {
  drainLogs();
  Period p;
  p.end = base::startOfLocalHour(static_cast<std::time_t>(wholeSeconds(clock.Wall())));
  p.start = p.end - 3600;
  std::map<std::string, LogSummary> requests = summaries(false);
  std::string text = render(p, requests, nullptr);
  std::string dir = base::joinPath(outputDir, base::dateText(p.start));
  std::string path = base::joinPath(dir, reportFileName(p.start, "-manual"));
  (void)base::mkdirAll(dir);
  if (Status err = writeReportFile(path, text); !err.ok()) return Result<std::string>::Fail(err);
  return path;
}

void Reporter::cleanupOldReports() {
  double cutoff = clock.Wall() - static_cast<double>(retentionDays) * 86400;
  auto names = base::listDir(outputDir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.empty() || name[0] == '.') continue;
    std::string path = base::joinPath(outputDir, name);
    struct stat st {};
    // lstat keeps symbolic links from being followed or counted as directories; only real
    // directories are considered.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    // A directory's mtime changes when a report is renamed into it, so it tracks the latest write
    // inside.
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (mtime < cutoff) (void)base::removeAll(path);
  }
}

SystemOverview Reporter::BuildSystemOverview(const samples::Samples& samples, double from,
                                             double to) {
  SystemOverview ov;
  std::vector<double> cpu, mem;
  // CPU and memory are pushed together, so both vectors share one length and mem[0] exists
  // whenever cpu[0] does.
  if (samples) {
    for (const samples::Sample& s : *samples) {
      if (s.TS >= from && s.TS < to) {
        cpu.push_back(s.CPU);
        mem.push_back(s.Mem);
      }
    }
  }
  if (!cpu.empty()) {
    double cs = 0, ms = 0, cm = cpu[0], mm = mem[0];
    for (size_t i = 0; i < cpu.size(); ++i) {
      cs += cpu[i];
      ms += mem[i];
      if (cpu[i] > cm) cm = cpu[i];
      if (mem[i] > mm) mm = mem[i];
    }
    ov.CPUAvg = base::round2(cs / static_cast<double>(cpu.size()));
    ov.CPUMax = cm;
    ov.MemAvg = base::round2(ms / static_cast<double>(mem.size()));
    ov.MemMax = mm;
    ov.SampleCount = static_cast<int64_t>(cpu.size());
  } else {
    // With no samples in the period, a current reading stands for both average and maximum and
    // SampleCount stays 0.
    double c = cpuMeter.Percent().value_or(0);
    auto meminfo = procfs::readMeminfo(procRoot);
    double m = meminfo ? procfs::usedMemPercent(*meminfo).value_or(0) : 0;
    ov.CPUAvg = ov.CPUMax = c;
    ov.MemAvg = ov.MemMax = m;
  }
  // Load and disk figures are always current readings, not figures for the period.
  auto load = loadAvg();
  ov.Load1 = load[0];
  ov.Load5 = load[1];
  ov.Load15 = load[2];
  ov.Disks = diskUsages();
  return ov;
}

std::array<double, 3> Reporter::loadAvg() const {
  procfs::LoadAvg l = procfs::readLoadavg(procRoot);
  return {l.load1, l.load5, l.load15};
}

std::vector<DiskUsage> Reporter::diskUsages() const {
  return readDiskUsages(procRoot, statfsProber);
}

std::shared_ptr<Reporter> NewReporter(std::shared_ptr<const config::Config> cfg,
                                      std::shared_ptr<samples::StatsStore> stats,
                                      std::shared_ptr<samples::SysBuffer> sysBuf,
                                      notifier::Send send, ReporterOptions options) {
  return std::make_shared<Reporter>(std::move(cfg), std::move(stats), std::move(sysBuf),
                                    std::move(send), std::move(options));
}

}  // namespace vesk::reporter
