/*
 * Reads whole-machine and per-process CPU and memory from a procfs tree, keeping each process's
 * stat file open so that later ticks re-read it with pread instead of reopening it. ProcfsSource
 * owns a Shared block holding the root, clock, tick rate, page size, meminfo descriptor and this
 * source's keep count, and every ProcfsHandle it opens holds the same block. A handle turns stat
 * ticks into CPU percent between its own successive reads, and RSS pages into a percent of
 * MemTotal. A process-wide budget under one mutex caps how many descriptors all sources keep, and
 * tries once to raise the soft RLIMIT_NOFILE when the budget runs out; a handle refused a slot
 * still reads, opening and closing the file each time.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/host.h"
#include "base/strings.h"
#include "procfs/parse.h"
#include "procfs/read.h"
#include "sampler/source.h"

namespace vesk::sampler {

namespace {

// ---- descriptor budget (the limit is process-wide, so is the budget) ----

constexpr int kFdBase = 1024;       // kept descriptors live at and above this number
constexpr int64_t kSpare = 64;      // left free above kFdBase for anything else
constexpr rlim_t kRaiseTo = 65536;  // the soft limit is raised at most to this

// Guards keptFds, maxKept and raiseTried, which all sources in the process share.
std::mutex budgetMu;
int64_t keptFds = 0;
int64_t maxKept = -1;  // unknown until first use
bool raiseTried = false;

// Caller holds budgetMu. The budget is the soft limit minus the numbers below kFdBase and the
// spare: soft 4096 gives 4096-1024-64 = 3008, soft 1024 gives 0, and an infinite limit counts as
// 65536, giving 64448. A failed getrlimit allows nothing to be kept.
void computeMaxKeptLocked() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) {
    maxKept = 0;
    return;
  }
  rlim_t soft = rl.rlim_cur == RLIM_INFINITY ? kRaiseTo : rl.rlim_cur;
  int64_t s = static_cast<int64_t>(std::min<rlim_t>(soft, 1u << 30));
  maxKept = s > kFdBase + kSpare ? s - kFdBase - kSpare : 0;
}

// Recomputes when the budget is unknown or spent, since the limit may have changed in the
// meantime. Returns false when no slot is free, and the caller then reads without keeping a
// descriptor.
bool acquireSlot() {
  std::lock_guard lock(budgetMu);
  if (maxKept < 0 || keptFds >= maxKept) computeMaxKeptLocked();
  // The raise is tried once per process. It only ever raises the limit, to min(hard, 65536), and
  // the recompute after it picks up whatever took effect.
  if (keptFds >= maxKept && !raiseTried) {
    raiseTried = true;
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < kRaiseTo) {
      rlim_t want = rl.rlim_max == RLIM_INFINITY ? kRaiseTo : std::min(rl.rlim_max, kRaiseTo);
      if (want > rl.rlim_cur) {
        rl.rlim_cur = want;
        ::setrlimit(RLIMIT_NOFILE, &rl);
      }
    }
    computeMaxKeptLocked();
  }
  if (keptFds >= maxKept) return false;
  ++keptFds;
  return true;
}

// Must pair with exactly one successful acquireSlot.
void releaseSlot() {
  std::lock_guard lock(budgetMu);
  --keptFds;
}

// ---- small readers ----

// pread from offset 0 into buf; the byte count, or -1.
ssize_t preadAll(int fd, char* buf, size_t cap) {
  // Retries only on EINTR. Reading at offset 0 lets one descriptor be re-read every tick without
  // seeking.
  while (true) {
    ssize_t n = ::pread(fd, buf, cap, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

double steadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

struct Shared {
  std::string root;
  std::function<double()> mono;
  double clkTck = 100;
  double pageSize = 4096;
  double memTotalBytes = 0;  // from the last meminfo reading
  int meminfoFd = -1;
  int64_t maxKept = -1;  // this source's cap, -1 = none
  int64_t kept = 0;

  ~Shared() {
    if (meminfoFd >= 0) ::close(meminfoFd);
  }

  // MemTotal and the used percent; false when meminfo cannot be read.
  bool readMeminfo(double& usedPercent) {
    // Opened lazily and kept open; a failed open is retried on the next call.
    if (meminfoFd < 0) meminfoFd = ::open((root + "/meminfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (meminfoFd < 0) return false;
    char buf[8192];
    ssize_t n = preadAll(meminfoFd, buf, sizeof buf - 1);
    if (n <= 0) return false;
    procfs::MemInfo m = procfs::parseMeminfo(std::string_view(buf, static_cast<size_t>(n)));
    auto used = procfs::usedMemPercent(m);
    if (!used) return false;
    // Updated only after a successful parse, so handles keep using the last good total.
    memTotalBytes = static_cast<double>(m.total);
    usedPercent = *used;
    return true;
  }
};

class ProcfsHandle : public ProcessHandle {
 public:
  ProcfsHandle(std::shared_ptr<Shared> shared, int64_t pid)
      : shared_(std::move(shared)), path_(shared_->root + "/" + base::itoa(pid) + "/stat") {}

  ~ProcfsHandle() override { closeKept(); }

  // Returns nullopt when stat cannot be read or parsed, or when meminfo has never been read
  // successfully.
  std::optional<ProcReading> Read() override {
    char buf[2048];
    ssize_t n = -1;
    if (fd_ >= 0) {
      n = preadAll(fd_, buf, sizeof buf);
      // A kept descriptor of a process that has exited fails (ESRCH); the pid may
      // belong to a new process by now, so the path is tried once more.
      if (n <= 0) closeKept();
    }
    if (fd_ < 0) n = openAndRead(buf, sizeof buf);
    if (n <= 0) return std::nullopt;

    auto f = procfs::parsePidStat(std::string_view(buf, static_cast<size_t>(n)));
    if (!f) return std::nullopt;
    uint64_t ticks = f->utime + f->stime;
    double now = shared_->mono();

    // Zero until meminfo is first read; reading it here keeps the Mem division defined when a
    // handle reads before any SystemMem call.
    if (shared_->memTotalBytes <= 0) {
      double ignored = 0;
      if (!shared_->readMeminfo(ignored)) return std::nullopt;
    }
    ProcReading r;
    const double rssBytes = static_cast<double>(f->rssPages) * shared_->pageSize;
    r.Mem = rssBytes / shared_->memTotalBytes * 100.0;
    // A damaged stat line can claim any page count: keep the conversion defined.
    r.RssKB = static_cast<uint64_t>(std::clamp(rssBytes / 1024, 0.0, 1e18));

    r.PPid = f->ppid;
    // CPU is reported only against an earlier reading of the same process (same start time, so not
    // a reused pid) whose ticks did not go backwards. For example, 50 ticks over 1.0 s at 100
    // ticks per second gives 50/100/1*100 = 50, a percent of one core.
    if (have_ && f->startTime == startTime_ && ticks >= lastTicks_) {
      double wall = now - lastTime_;
      if (wall > 0) {
        r.RawCPU = static_cast<double>(ticks - lastTicks_) / shared_->clkTck / wall * 100.0;
        r.Seconds = wall;
      }
    }
    // The baseline moves on every successful read, including the first one, so the next read
    // measures from here.
    have_ = true;
    startTime_ = f->startTime;
    lastTicks_ = ticks;
    lastTime_ = now;
    return r;
  }

 private:
  // Reads through a fresh descriptor, then tries to keep a duplicate at or above kFdBase; the
  // original is closed either way. Keeping needs a non-empty read, room under the source's own cap
  // (-1 means no cap) and a process-wide slot, and a failed dup gives the slot back.
  ssize_t openAndRead(char* buf, size_t cap) {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = preadAll(fd, buf, cap);
    bool room = shared_->maxKept < 0 || shared_->kept < shared_->maxKept;
    if (n > 0 && room && acquireSlot()) {
      int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kFdBase);
      if (high >= 0) {
        fd_ = high;
        ++shared_->kept;
      } else {
        releaseSlot();
      }
    }
    ::close(fd);
    return n;
  }

  // Does nothing without a kept descriptor; otherwise it returns both the source's count and the
  // process-wide slot.
  void closeKept() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    --shared_->kept;
    releaseSlot();
  }

  std::shared_ptr<Shared> shared_;
  std::string path_;
  int fd_ = -1;
  bool have_ = false;
  uint64_t startTime_ = 0;
  uint64_t lastTicks_ = 0;
  double lastTime_ = 0;
};

class ProcfsSource : public Source {
 public:
  // sysconf failures leave the defaults of 100 ticks per second and 4096-byte pages.
  ProcfsSource(std::string root, ProcfsOptions options) : shared_(std::make_shared<Shared>()) {
    shared_->root = std::move(root);
    shared_->mono = options.monoClock ? std::move(options.monoClock) : steadySeconds;
    shared_->maxKept = options.maxKeptFds;
    long tck = ::sysconf(_SC_CLK_TCK);
    if (tck > 0) shared_->clkTck = static_cast<double>(tck);
    long page = ::sysconf(_SC_PAGESIZE);
    if (page > 0) shared_->pageSize = static_cast<double>(page);
  }

  ~ProcfsSource() override {
    if (statFd_ >= 0) ::close(statFd_);
  }

  std::optional<double> SystemCPU() override {
    if (statFd_ < 0) statFd_ = ::open((shared_->root + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (statFd_ < 0) return std::nullopt;
    // The aggregate "cpu" line comes first; 4 KiB always holds it.
    char buf[4096];
    ssize_t n = preadAll(statFd_, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    auto cur = procfs::parseCPUTotal(std::string_view(buf, static_cast<size_t>(n)));
    if (!cur) return std::nullopt;
    // last_ advances only on a successful parse, so after a failed read the next percent spans
    // both intervals.
    double pct = procfs::busyPercent(last_, *cur);
    last_ = *cur;
    return pct;
  }

  std::optional<double> SystemMem() override {
    double pct = 0;
    if (!shared_->readMeminfo(pct)) return std::nullopt;
    return pct;
  }

  uint64_t MemTotalKB() override { return static_cast<uint64_t>(shared_->memTotalBytes / 1024); }

  std::optional<std::vector<int64_t>> Pids() override {
    auto pids = procfs::listPids(shared_->root, procfs::PidOrder::Listing, lastCount_ + 16);
    // The count is remembered only from a successful listing.
    if (pids) lastCount_ = pids->size();
    return pids;
  }

  std::unique_ptr<ProcessHandle> Open(int64_t pid) override {
    // Opens nothing itself; the stat file is first opened by the handle's first Read.
    return std::make_unique<ProcfsHandle>(shared_, pid);
  }

  std::string Comm(int64_t pid) override { return procfs::readComm(pid, shared_->root); }
  std::string Cmdline(int64_t pid) override { return procfs::readCmdline(pid, shared_->root); }

  int CPUCount() override { return base::cpuCount(); }

 private:
  std::shared_ptr<Shared> shared_;
  int statFd_ = -1;
  procfs::CPUTimes last_;  // zeros before the first reading: the first measures since boot
  size_t lastCount_ = 0;
};

}  // namespace

std::unique_ptr<Source> NewProcfsSource(const std::string& procRoot, ProcfsOptions options) {
  return std::make_unique<ProcfsSource>(procRoot, std::move(options));
}

// The count across every source in the process, read under the budget lock.
int64_t KeptDescriptors() {
  std::lock_guard lock(budgetMu);
  return keptFds;
}

}  // namespace vesk::sampler
