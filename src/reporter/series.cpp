/*
 * SeriesWriter runs a loop on a worker thread that on each tick sums up the system buffer and the
 * per-service store over the last interval and appends the rows to a CSV named after the local
 * date. Run keeps ticks on a fixed phase, flush builds the rows, appendRows writes them and adds
 * the header when the file was absent, and maybeCleanup deletes old day files once per local day.
 * lastCleanupDay is read and set only by maybeCleanup, which runs on the loop's thread.
 */
#include "reporter/series.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "logging/logging.h"

namespace vesk::reporter {

namespace {
std::string sysError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + std::strerror(err);
}
// floor rounds down even below zero, so -0.5 becomes -1; dates and times are taken from this whole
// second.
std::time_t whole(double t) { return static_cast<std::time_t>(std::floor(t)); }
}  // namespace

// A comma would add a column and a line break would start a new row, so "a,b\n" becomes "a_b ".
std::string sanitizeField(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == ',')
      c = '_';
    else if (c == '\n' || c == '\r')
      c = ' ';
  }
  return out;
}

SeriesWriter::SeriesWriter(std::shared_ptr<const config::Config> c,
                           std::shared_ptr<samples::StatsStore> s,
                           std::shared_ptr<samples::SysBuffer> b, SeriesOptions options)
    : cfg(std::move(c)), stats(std::move(s)), sysBuf(std::move(b)), clock(options.clock.orReal()) {
  hostname = options.hostname ? *options.hostname : base::hostName();
  if (cfg) {
    outputDir = cfg->Series.OutputDir;
    interval = cfg->Series.IntervalSec;
    retentionDays = cfg->Series.RetentionDays;
  }
  // A missing config or an interval of zero or less falls back to 60 s, which keeps the period
  // positive for Run's wait and division.
  if (interval <= 0) interval = 60;
}

SeriesWriter::~SeriesWriter() { worker.StopAndJoin(); }

void SeriesWriter::Start() {
  // A second Start is refused by the worker and changes nothing.
  (void)worker.Start(
      [this](const base::StopSignal&) { Run(); }, nullptr,
      [](const std::string& why) { logging::Errorf("series writer stopped: %s", why); });
}

void SeriesWriter::Stop() { worker.Stop(); }

void SeriesWriter::Run() {
  logging::Infof("series writer started, interval=%ds dir=%s", interval, outputDir);
  // Like a ticker: ticks keep their phase, and a tick missed while a flush ran
  // late is dropped.
  double period = static_cast<double>(interval);
  // The first tick comes one period after the loop starts.
  double next = clock.Wall() + period;
  while (true) {
    double wait = next - clock.Wall();
    if (wait < 0) wait = 0;
    // The wait is clamped to [0, period], so the loop wakes within one period and checks the clock
    // again after a jump.
    if (wait > period) wait = period;
    // Wait returns true once the worker has been told to stop.
    if (clock.Wait(worker.Signal(), wait)) return;
    double t = clock.Wall();
    // An early wake, from the clamp or a clock that went back, writes nothing.
    if (t < next) {
      if (next - t > period) next = t + period;  // the wall clock went back
      continue;
    }
    flush(t);
    maybeCleanup(t);
    next += period;
    double now = clock.Wall();
    // Missed ticks are skipped and the phase is kept: with period 60, next 120 and now 250,
    // ceil(2.17) gives 3, so next becomes 300; the 1e-9 makes an exact multiple, now 240, still
    // land beyond now, at 300.
    if (next <= now) next += std::ceil((now - next) / period + 1e-9) * period;
  }
}

SeriesWriter::Row SeriesWriter::row(int64_t to, double t, const std::string& service, double cpuAvg,
                                    double cpuMax, double memAvg, double memMax,
                                    int64_t samples) const {
  return Row{std::to_string(to),
             base::formatLocal(whole(t), "%Y-%m-%d %H:%M:%S"),
             sanitizeField(hostname),
             service,
             base::sprintf("%.2f", cpuAvg),
             base::sprintf("%.2f", cpuMax),
             base::sprintf("%.2f", memAvg),
             base::sprintf("%.2f", memMax),
             std::to_string(samples)};
}

void SeriesWriter::flush(double t) {
  int64_t to = static_cast<int64_t>(std::trunc(t));
  int64_t from = to - interval;
  std::vector<Row> rows;
  samples::Samples sys =
      sysBuf ? sysBuf->Range(static_cast<double>(from), static_cast<double>(to)) : std::nullopt;
  if (sys && !sys->empty()) {
    // The maxima start from the first sample, not from zero.
    double cs = 0, ms = 0, cm = (*sys)[0].CPU, mm = (*sys)[0].Mem;
    for (const samples::Sample& s : *sys) {
      cs += s.CPU;
      ms += s.Mem;
      if (s.CPU > cm) cm = s.CPU;
      if (s.Mem > mm) mm = s.Mem;
    }
    double n = static_cast<double>(sys->size());
    rows.push_back(
        row(to, t, "__system__", cs / n, cm, ms / n, mm, static_cast<int64_t>(sys->size())));
  }
  // Service rows need both the store and the config, and follow the config's order of services.
  if (stats && cfg) {
    auto sums = stats->Summarize(static_cast<double>(from), static_cast<double>(to));
    std::set<std::string> seen;
    for (const auto& svc : cfg->Services) {
      if (!seen.insert(svc.Name).second) continue;  // a repeated name gets one row
      auto it = sums.find(svc.Name);
      // A service absent from the summary or with no samples gets no row.
      if (it == sums.end() || it->second.Count <= 0) continue;
      const samples::ResourceSummary& r = it->second;
      rows.push_back(
          row(to, t, sanitizeField(svc.Name), r.CPUAvg, r.CPUMax, r.MemAvg, r.MemMax, r.Count));
    }
  }
  // With nothing to write, the day file is neither created nor touched.
  if (!rows.empty()) appendRows(t, rows);
}

void SeriesWriter::appendRows(double t, const std::vector<Row>& rows) {
  if (Status err = base::mkdirAll(outputDir); !err.ok()) {
    logging::Warnf("series mkdir failed: %v", err.error());
    return;
  }
  std::string path = base::joinPath(outputDir, base::dateText(whole(t)) + ".csv");
  struct stat st {};
  // The header is added only when stat reports ENOENT; any other stat failure counts as an
  // existing file.
  bool missing = ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
  Result<base::UniqueFd> opened = base::openForWrite(path, base::kPublicFile, true);
  if (!opened) {
    logging::Warnf("series open failed: %v", opened.error());
    return;
  }
  const int fd = opened->get();
  std::string text;
  if (missing) {
    text += kSeriesHeader;
    text += '\n';
  }
  for (const Row& r : rows) {
    text += base::join(r, ",");
    text += '\n';
  }
  // All rows of a tick go out in one write call, retried only on EINTR; an error or a partial
  // count is logged.
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    logging::Warnf("series write failed: %v", sysError("write", path, errno));
  } else if (static_cast<size_t>(n) != text.size()) {
    logging::Warnf("series write failed: %v", "write " + path + ": short write");
  }
}

// It runs on the first call and then on the first tick of each new local date, deleting .csv files
// modified before t minus the retention, so with 7 days anything older than t - 604800.
void SeriesWriter::maybeCleanup(double t) {
  std::string day = base::dateText(whole(t));
  if (day == lastCleanupDay) return;
  // The day is recorded before the listing, so a failed listing is not tried again until the next
  // day.
  lastCleanupDay = day;
  double cutoff = t - static_cast<double>(retentionDays) * 86400;
  auto names = base::listDir(outputDir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) continue;
    std::string path = base::joinPath(outputDir, name);
    struct stat st {};
    // lstat judges a symbolic link by itself, and entries that are directories are skipped.
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    if (mtime < cutoff) ::unlink(path.c_str());
  }
}

std::shared_ptr<SeriesWriter> NewSeriesWriter(std::shared_ptr<const config::Config> cfg,
                                              std::shared_ptr<samples::StatsStore> stats,
                                              std::shared_ptr<samples::SysBuffer> sysBuf,
                                              SeriesOptions options) {
  return std::make_shared<SeriesWriter>(std::move(cfg), std::move(stats), std::move(sysBuf),
                                        std::move(options));
}

}  // namespace vesk::reporter
