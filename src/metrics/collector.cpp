#include "metrics/collector.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/strings.h"
#include "logging/logging.h"

namespace vesk::metrics {

namespace {

constexpr int64_t kDefaultHistSize = 360;

// The file's text, "" on any error.
std::string readFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.clear();
      break;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool allDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

int64_t realClockNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::optional<FsStats> systemStatfs(const std::string& mountPoint) {
  struct statfs st {};
  if (::statfs(mountPoint.c_str(), &st) != 0) return std::nullopt;
  FsStats f;
  f.bsize = static_cast<uint64_t>(st.f_bsize);
  f.blocks = st.f_blocks;
  f.bfree = st.f_bfree;
  f.bavail = st.f_bavail;
  f.files = st.f_files;
  f.ffree = st.f_ffree;
  return f;
}

bool skippedFsType(const std::string& fstype) {
  static const std::set<std::string, std::less<>> kSkipped = {
      "proc",     "sysfs",     "cgroup",  "cgroup2",         "devtmpfs", "devpts",
      "mqueue",   "debugfs",   "tracefs", "securityfs",      "pstore",   "bpf",
      "configfs", "hugetlbfs", "autofs",  "binfmt_misc",     "fusectl",  "rpc_pipefs",
      "nsfs",     "tmpfs",     "ramfs",   "fuse.gvfsd-fuse", "overlay"};
  return kSkipped.count(fstype) != 0;
}

// Runs the statfs calls of one collection on a helper thread so that a call that
// never returns (a hung network mount) costs one timeout and not the loop. A
// helper stuck in a call is abandoned; the remaining mounts go to a fresh helper,
// and the stuck mount is skipped in later collections until its call returns.
class Collector::StatfsProber {
 public:
  StatfsProber(StatfsFunc fn, std::chrono::milliseconds timeout)
      : fn_(std::move(fn)), timeout_(timeout) {}

  std::vector<std::optional<FsStats>> measure(const std::vector<std::string>& mounts) {
    std::vector<std::optional<FsStats>> results(mounts.size());
    std::vector<size_t> todo;
    for (size_t i = 0; i < mounts.size(); ++i) {
      if (!stillHung(mounts[i])) todo.push_back(i);
    }
    size_t pos = 0;
    while (pos < todo.size()) {
      auto job = std::make_shared<Job>();
      for (size_t k = pos; k < todo.size(); ++k) job->mounts.push_back(mounts[todo[k]]);
      job->results.resize(job->mounts.size());
      if (!start(job)) {  // no thread to be had: measure here
        for (size_t k = pos; k < todo.size(); ++k) results[todo[k]] = fn_(mounts[todo[k]]);
        break;
      }
      std::unique_lock lock(job->mu);
      size_t k = 0;
      for (; k < job->mounts.size(); ++k) {
        if (!job->cv.wait_for(lock, timeout_, [&] { return job->done > k; })) break;
        results[todo[pos + k]] = job->results[k];
      }
      if (k == job->mounts.size()) break;
      job->abandoned = true;
      lock.unlock();
      const std::string& mount = job->mounts[k];
      hung_[mount] = Hung{job, k};
      logging::Warnf("statfs %s has not returned after %d ms; mount left out until it does", mount,
                     static_cast<int64_t>(timeout_.count()));
      pos += k + 1;
    }
    return results;
  }

 private:
  struct Job {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> mounts;
    std::vector<std::optional<FsStats>> results;
    size_t done = 0;  // calls returned
    bool abandoned = false;
  };
  struct Hung {
    std::shared_ptr<Job> job;
    size_t index;
  };

  bool start(const std::shared_ptr<Job>& job) {
    try {
      std::thread([job, fn = fn_] {
        for (size_t k = 0; k < job->mounts.size(); ++k) {
          auto r = fn(job->mounts[k]);
          std::lock_guard lock(job->mu);
          job->results[k] = std::move(r);
          job->done = k + 1;
          job->cv.notify_all();
          if (job->abandoned) return;
        }
      }).detach();
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  bool stillHung(const std::string& mount) {
    auto it = hung_.find(mount);
    if (it == hung_.end()) return false;
    bool returned;
    {
      std::lock_guard lock(it->second.job->mu);
      returned = it->second.job->done > it->second.index;
    }
    if (!returned) return true;
    hung_.erase(it);
    return false;
  }

  StatfsFunc fn_;
  std::chrono::milliseconds timeout_;
  std::map<std::string, Hung> hung_;
};

Collector::Collector(int64_t histSize, CollectorOptions options)
    : opts_(std::move(options)), histSize_(histSize < 1 ? kDefaultHistSize : histSize) {
  StatfsFunc fn = opts_.statfs ? opts_.statfs : StatfsFunc(systemStatfs);
  prober_ = std::make_unique<StatfsProber>(std::move(fn), opts_.statfsTimeout);
}

Collector::~Collector() = default;

std::string Collector::path(const char* rel) const { return opts_.procRoot + "/" + rel; }

SnapshotPtr Collector::Collect() {
  std::lock_guard collecting(collectMu_);
  auto snap = std::make_shared<Snapshot>();
  Snapshot& s = *snap;
  int64_t ns = opts_.clockNanos ? opts_.clockNanos() : realClockNanos();
  s.Timestamp = static_cast<double>(ns) / 1e9;

  StatInfo stat = parseStat(readFile(path("stat")));
  auto meminfo = parseMeminfo(readFile(path("meminfo")));
  auto vmstat = parseVmstat(readFile(path("vmstat")));
  auto disks = parseDiskstats(readFile(path("diskstats")));
  auto nets = parseNetDev(readFile(path("net/dev")));
  LoadStats load = parseLoadavg(readFile(path("loadavg")));
  s.UptimeSec = parseUptime(readFile(path("uptime")));
  FileNr fileNr = parseFileNr(readFile(path("sys/fs/file-nr")));
  parseTCPInto(readFile(path("net/tcp")), s.TCP);
  parseTCPInto(readFile(path("net/tcp6")), s.TCP);

  auto vm = [&](const char* key) -> uint64_t {
    auto it = vmstat.find(key);
    return it == vmstat.end() ? 0 : it->second;
  };
  uint64_t swapIn = vm("pswpin"), swapOut = vm("pswpout"), oomKill = vm("oom_kill");

  {
    std::lock_guard lock(mu_);
    double dt = s.Timestamp - prev_.t;
    s.Warming = !prev_.valid || !(dt > 0);
    bool warm = s.Warming;

    if (!warm) s.CPU = cpuPercent(prev_.cpu, stat.cpu);

    s.Cores.reserve(stat.cores.size());
    for (const auto& [name, times] : stat.cores) {
      CoreStat c;
      c.Name = name;
      auto p = prev_.cores.find(name);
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

    s.Load = load;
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
    if (!warm && oomKill >= prev_.oomKill) s.OOM.KillDelta = oomKill - prev_.oomKill;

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
  return history_;
}

std::vector<DiskUsage> Collector::collectDiskUsage() {
  std::string text = readFile(path("mounts"));
  std::vector<DiskUsage> candidates;
  std::set<std::string, std::less<>> seen;
  std::vector<std::string_view> f;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    base::fieldsOf(line, f);
    if (f.size() < 3) continue;
    std::string fstype(f[2]);
    if (skippedFsType(fstype) || seen.count(f[1]) != 0) continue;
    seen.emplace(f[1]);
    DiskUsage d;
    d.Mount = std::string(f[1]);
    d.Fstype = std::move(fstype);
    candidates.push_back(std::move(d));
  }

  std::vector<std::string> mounts;
  mounts.reserve(candidates.size());
  for (const auto& d : candidates) mounts.push_back(d.Mount);
  auto measured = prober_->measure(mounts);

  std::vector<DiskUsage> out;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (!measured[i]) continue;
    const FsStats& st = *measured[i];
    DiskUsage d = std::move(candidates[i]);
    d.TotalBytes = st.bsize * st.blocks;
    if (d.TotalBytes == 0) continue;
    d.FreeBytes = st.bsize * st.bavail;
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
  DIR* dir = ::opendir(opts_.procRoot.c_str());
  if (dir == nullptr) return p;
  std::string statPath = opts_.procRoot + "/";
  const size_t base = statPath.size();
  while (dirent* e = ::readdir(dir)) {
    if (!allDigits(e->d_name)) continue;
    statPath.resize(base);
    statPath += e->d_name;
    if (e->d_type != DT_DIR) {
      struct stat st {};
      if (e->d_type != DT_UNKNOWN || ::stat(statPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        continue;
    }
    statPath += "/stat";
    std::string text = readFile(statPath);
    if (text.empty()) continue;
    ++p.Total;
    auto state = parseProcState(text);
    if (state == 'R') {
      ++p.Running;
    } else if (state == 'Z') {
      ++p.Zombie;
    }
  }
  ::closedir(dir);
  return p;
}

}  // namespace vesk::metrics
