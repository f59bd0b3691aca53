/*
 * Builds one metrics Snapshot per Collect from files under procRoot. Counters are read and parsed,
 * rates are computed against the previous sample kept in prev_, then mount usage and process
 * counts are added, and the result is published as latest_ and appended to a bounded history.
 * collectMu_ serializes whole collections, so two callers never interleave their prev_ updates.
 * mu_ guards prev_, latest_ and history_ only in the short sections that touch them, so Latest and
 * History do not wait on file reads or mount probes. A first sample, or one whose time did not
 * advance, is Warming and leaves rates at their defaults.
 */
#include "metrics/collector.h"

#include <algorithm>
#include <set>

#include "base/strings.h"
#include "logging/logging.h"
#include "procfs/read.h"

namespace vesk::metrics {

namespace {

// Used when histSize is below 1.
constexpr int64_t kDefaultHistSize = 360;

// The file's text, "" on any error.
std::string readFile(const std::string& path) { return procfs::readText(path).value_or(""); }

int64_t realClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The prober gets the statfs function and timeout from the options and reports its warnings
// through the log.
Collector::Collector(int64_t histSize, CollectorOptions options)
    : opts_(std::move(options)),
      histSize_(histSize < 1 ? kDefaultHistSize : histSize),
      prober_(opts_.statfs, opts_.statfsTimeout,
              [](const std::string& m) { logging::Write(logging::Level::Warning, m); }) {}

Collector::~Collector() = default;

std::string Collector::path(const char* rel) const { return opts_.procRoot + "/" + rel; }

SnapshotPtr Collector::Collect() {
  std::lock_guard collecting(collectMu_);
  auto snap = std::make_shared<Snapshot>();
  Snapshot& s = *snap;
  // When set, the injected clock replaces the system clock for both the timestamp and the rate
  // interval.
  int64_t ns = opts_.clockNanos ? opts_.clockNanos() : realClockNanos();
  s.Timestamp = static_cast<double>(ns) / 1e9;

  procfs::SystemStat stat = procfs::parseStat(readFile(path("stat")));
  procfs::MemInfo meminfo = procfs::parseMeminfo(readFile(path("meminfo")));
  auto vmstat = parseVmstat(readFile(path("vmstat")));
  auto disks = parseDiskstats(readFile(path("diskstats")));
  auto nets = parseNetDev(readFile(path("net/dev")));
  procfs::LoadAvg load = procfs::parseLoadavg(readFile(path("loadavg")));
  s.UptimeSec = parseUptime(readFile(path("uptime")));
  FileNr fileNr = parseFileNr(readFile(path("sys/fs/file-nr")));
  // IPv4 and IPv6 sockets are counted into the same TCP totals.
  countTCPStates(readFile(path("net/tcp")), s.TCP);
  countTCPStates(readFile(path("net/tcp6")), s.TCP);

  auto vm = [&](const char* key) -> uint64_t {
    auto it = vmstat.find(key);
    return it == vmstat.end() ? 0 : it->second;
  };
  uint64_t swapIn = vm("pswpin"), swapOut = vm("pswpout"), oomKill = vm("oom_kill");

  {
    std::lock_guard lock(mu_);
    double dt = s.Timestamp - prev_.t;
    // A first sample or a time that did not advance (dt 0 or negative) makes this sample warming,
    // so no rate is computed over it.
    s.Warming = !prev_.valid || !(dt > 0);
    bool warm = s.Warming;

    if (!warm) s.CPU = cpuPercent(prev_.cpu, stat.cpu);

    s.Cores.reserve(stat.cores.size());
    for (const auto& [name, times] : stat.cores) {
      CoreStat c;
      c.Name = name;
      auto p = prev_.cores.find(name);
      // A core absent from the previous sample gets only its name this time, no percentages.
      if (!warm && p != prev_.cores.end()) {
        CPUStats pct = cpuPercent(p->second, times);
        c.Used = pct.Used;
        c.Iowait = pct.Iowait;
      }
      s.Cores.push_back(std::move(c));
    }
    // The map is already in byte order of the names; keep the sort explicit.
    std::stable_sort(s.Cores.begin(), s.Cores.end(),
                     [](const CoreStat& a, const CoreStat& b) { return a.Name < b.Name; });

    s.Load.Load1 = load.load1;
    s.Load.Load5 = load.load5;
    s.Load.Load15 = load.load15;
    s.Load.Running = load.running;
    s.Load.Total = load.total;
    // NumCPU counts the per-core lines, not the aggregate line.
    s.Load.NumCPU = static_cast<int64_t>(stat.cores.size());

    if (!warm) {
      s.Context.ContextSwitchesPerSec = perSec(stat.ctxt, prev_.ctxt, dt);
      s.Context.InterruptsPerSec = perSec(stat.intr, prev_.intr, dt);
    }

    s.Mem = buildMem(meminfo);
    s.Swap = buildSwap(meminfo);
    if (!warm) {
      s.Swap.SiPerSec = perSec(swapIn, prev_.swapIn, dt);
      s.Swap.SoPerSec = perSec(swapOut, prev_.swapOut, dt);
    }

    s.OOM.KillTotal = oomKill;
    // A counter that went down leaves KillDelta at its default instead of wrapping the unsigned
    // subtraction.
    if (!warm && oomKill >= prev_.oomKill) s.OOM.KillDelta = oomKill - prev_.oomKill;

    // While warming every device is listed with its name only; afterwards a device seen for the
    // first time is left out until the next sample.
    for (const auto& [dev, raw] : disks) {
      if (warm) {
        DiskIO d;
        d.Device = dev;
        s.DiskIO.push_back(std::move(d));
      } else if (auto p = prev_.disks.find(dev); p != prev_.disks.end()) {
        s.DiskIO.push_back(buildDiskIO(dev, p->second, raw, dt));
      }
    }
    std::stable_sort(s.DiskIO.begin(), s.DiskIO.end(),
                     [](const DiskIO& a, const DiskIO& b) { return a.Device < b.Device; });

    for (const auto& [iface, raw] : nets) {
      if (warm) {
        NetStat n;
        n.Iface = iface;
        s.Net.push_back(std::move(n));
      } else if (auto p = prev_.nets.find(iface); p != prev_.nets.end()) {
        s.Net.push_back(buildNet(iface, p->second, raw, dt));
      }
    }
    std::stable_sort(s.Net.begin(), s.Net.end(),
                     [](const NetStat& a, const NetStat& b) { return a.Iface < b.Iface; });

    // prev_ is replaced even when this sample was warming, so the next one computes rates against
    // it.
    prev_.t = s.Timestamp;
    prev_.cpu = stat.cpu;
    prev_.cores = std::move(stat.cores);
    prev_.ctxt = stat.ctxt;
    prev_.intr = stat.intr;
    prev_.disks = std::move(disks);
    prev_.nets = std::move(nets);
    prev_.swapIn = swapIn;
    prev_.swapOut = swapOut;
    prev_.oomKill = oomKill;
    prev_.valid = true;
  }

  // Mount probing and the process scan run outside mu_ and use no previous state.
  s.Disks = collectDiskUsage();
  s.Procs = collectProcs();
  s.FD.Allocated = fileNr.allocated;
  s.FD.Max = fileNr.max;
  if (fileNr.max != 0) {
    s.FD.UsagePct =
        round2(static_cast<double>(fileNr.allocated) / static_cast<double>(fileNr.max) * 100);
  }

  SnapshotPtr published = snap;
  {
    std::lock_guard lock(mu_);
    latest_ = published;
    history_.push_back(published);
    // Oldest entries are dropped so at most histSize_ remain: with 360 allowed and 361 present,
    // one is erased.
    if (static_cast<int64_t>(history_.size()) > histSize_) {
      history_.erase(history_.begin(),
                     history_.begin() + (static_cast<int64_t>(history_.size()) - histSize_));
    }
  }
  return published;
}

SnapshotPtr Collector::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

std::vector<SnapshotPtr> Collector::History() const {
  std::lock_guard lock(mu_);
  // Copies the list of pointers; the snapshots themselves are shared.
  return history_;
}

std::vector<DiskUsage> Collector::collectDiskUsage() {
  std::vector<DiskUsage> candidates;
  std::set<std::string, std::less<>> seen;
  for (procfs::Mount& m : procfs::readMounts(opts_.procRoot, procfs::MountFilter::Real)) {
    // The first entry for each mount point wins; later mounts on the same point are skipped.
    if (!seen.insert(m.point).second) continue;
    DiskUsage d;
    d.Mount = std::move(m.point);
    d.Fstype = std::move(m.fstype);
    candidates.push_back(std::move(d));
  }

  std::vector<std::string> mounts;
  mounts.reserve(candidates.size());
  for (const auto& d : candidates) mounts.push_back(d.Mount);
  // measured is index-aligned with candidates; an empty entry means the mount could not be
  // measured and it is dropped.
  auto measured = prober_.Measure(mounts);

  std::vector<DiskUsage> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!measured[i]) continue;
    const procfs::FsStats& st = *measured[i];
    DiskUsage d = std::move(candidates[i]);
    d.TotalBytes = st.bsize * st.blocks;
    // A filesystem reporting zero blocks is left out.
    if (d.TotalBytes == 0) continue;
    d.FreeBytes = st.bsize * st.bavail;
    // Used counts from bfree and Free from bavail, so reserved blocks fall in neither: bsize 4096,
    // blocks 1000, bfree 300, bavail 250 give UsedPct 70 and FreePct 25.
    d.UsedBytes = st.bsize * (st.blocks - st.bfree);
    double total = static_cast<double>(d.TotalBytes);
    d.UsedPct = round2(static_cast<double>(d.UsedBytes) / total * 100);
    d.FreePct = round2(static_cast<double>(d.FreeBytes) / total * 100);
    d.InodesTotal = st.files;
    d.InodesFree = st.ffree;
    if (st.files != 0) {
      d.InodeFreePct = round2(static_cast<double>(st.ffree) / static_cast<double>(st.files) * 100);
    }
    out.push_back(std::move(d));
  }
  return out;
}

ProcStats Collector::collectProcs() const {
  ProcStats p;
  // A failed PID listing gives an empty list, so every count stays zero.
  for (int64_t pid : procfs::listPids(opts_.procRoot).value_or(std::vector<int64_t>{})) {
    std::string text = readFile(procfs::pidPath(opts_.procRoot, pid, "stat"));
    // A process that exited between listing and reading yields no text and is not counted.
    if (text.empty()) continue;
    ++p.Total;
    auto state = procfs::parsePidState(text);
    if (state == 'R') {
      ++p.Running;
    } else if (state == 'Z') {
      ++p.Zombie;
    }
  }
  return p;
}

}  // namespace vesk::metrics
