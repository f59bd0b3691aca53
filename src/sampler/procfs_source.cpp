#include <dirent.h>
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
#include "sampler/source.h"

namespace vesk::sampler {

namespace {

// ---- descriptor budget (the limit is process-wide, so is the budget) ----

constexpr int kFdBase = 1024;       // kept descriptors live at and above this number
constexpr int64_t kSpare = 64;      // left free above kFdBase for anything else
constexpr rlim_t kRaiseTo = 65536;  // the soft limit is raised at most to this

std::mutex budgetMu;
int64_t keptFds = 0;
int64_t maxKept = -1;  // unknown until first use
bool raiseTried = false;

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

bool acquireSlot() {
  std::lock_guard lock(budgetMu);
  if (maxKept < 0 || keptFds >= maxKept) computeMaxKeptLocked();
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

void releaseSlot() {
  std::lock_guard lock(budgetMu);
  --keptFds;
}

// ---- small readers ----

// pread from offset 0 into buf; the byte count, or -1.
ssize_t preadAll(int fd, char* buf, size_t cap) {
  while (true) {
    ssize_t n = ::pread(fd, buf, cap, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The whole file, or nothing.
std::optional<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Reads unsigned decimal fields separated by blanks. Returns false at the end or on
// anything that is not a number.
bool nextUint(std::string_view& s, uint64_t& out) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return false;
  bool neg = s[i] == '-';
  if (neg) ++i;
  uint64_t v = 0;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  if (i == start) return false;
  s.remove_prefix(i);
  out = neg ? 0 : v;
  return true;
}

// Skips one blank-separated field.
bool skipField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  if (i == s.size()) return false;
  while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
  s.remove_prefix(i);
  return true;
}

struct StatFields {
  uint64_t ticks = 0;      // utime + stime
  uint64_t startTime = 0;  // since boot, in clock ticks
  uint64_t rssPages = 0;
};

// /proc/<pid>/stat: the name in parentheses may hold anything, so fields are
// counted from the last ')'. utime and stime are fields 14 and 15, starttime 22,
// rss 24.
bool parseStat(std::string_view text, StatFields& f) {
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return false;
  std::string_view s = text.substr(close + 1);
  // Field 3 (state) is a letter; fields 4..13 are skipped.
  for (int field = 3; field <= 13; ++field)
    if (!skipField(s)) return false;
  uint64_t utime = 0, stime = 0, v = 0;
  if (!nextUint(s, utime) || !nextUint(s, stime)) return false;
  for (int field = 16; field <= 21; ++field)
    if (!nextUint(s, v)) return false;
  if (!nextUint(s, f.startTime)) return false;
  if (!nextUint(s, v)) return false;  // vsize
  if (!nextUint(s, f.rssPages)) return false;
  f.ticks = utime + stime;
  return true;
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
    if (meminfoFd < 0) meminfoFd = ::open((root + "/meminfo").c_str(), O_RDONLY | O_CLOEXEC);
    if (meminfoFd < 0) return false;
    char buf[8192];
    ssize_t n = preadAll(meminfoFd, buf, sizeof buf - 1);
    if (n <= 0) return false;
    std::string_view text(buf, static_cast<size_t>(n));
    uint64_t total = 0, free = 0, buffers = 0, cached = 0, sreclaim = 0;
    bool haveTotal = false;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = line.substr(0, colon);
      std::string_view rest = line.substr(colon + 1);
      uint64_t v = 0;
      if (!nextUint(rest, v)) continue;
      if (key == "MemTotal") {
        total = v;
        haveTotal = true;
      } else if (key == "MemFree") {
        free = v;
      } else if (key == "Buffers") {
        buffers = v;
      } else if (key == "Cached") {
        cached = v;
      } else if (key == "SReclaimable") {
        sreclaim = v;
      }
    }
    if (!haveTotal || total == 0) return false;
    memTotalBytes = static_cast<double>(total) * 1024.0;
    double used = static_cast<double>(total) - static_cast<double>(free) -
                  static_cast<double>(buffers) - static_cast<double>(cached) -
                  static_cast<double>(sreclaim);
    usedPercent = used / static_cast<double>(total) * 100.0;
    return true;
  }
};

class ProcfsHandle : public ProcessHandle {
 public:
  ProcfsHandle(std::shared_ptr<Shared> shared, int64_t pid)
      : shared_(std::move(shared)), path_(shared_->root + "/" + base::itoa(pid) + "/stat") {}

  ~ProcfsHandle() override { closeKept(); }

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

    StatFields f;
    if (!parseStat(std::string_view(buf, static_cast<size_t>(n)), f)) return std::nullopt;
    double now = shared_->mono();

    if (shared_->memTotalBytes <= 0) {
      double ignored = 0;
      if (!shared_->readMeminfo(ignored)) return std::nullopt;
    }
    ProcReading r;
    r.Mem = static_cast<double>(f.rssPages) * shared_->pageSize / shared_->memTotalBytes * 100.0;

    if (have_ && f.startTime == startTime_ && f.ticks >= lastTicks_) {
      double wall = now - lastTime_;
      if (wall > 0)
        r.RawCPU = static_cast<double>(f.ticks - lastTicks_) / shared_->clkTck / wall * 100.0;
    }
    have_ = true;
    startTime_ = f.startTime;
    lastTicks_ = f.ticks;
    lastTime_ = now;
    return r;
  }

 private:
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
    std::string_view s(buf, static_cast<size_t>(n));
    if (s.substr(0, 4) != "cpu ") return std::nullopt;
    s.remove_prefix(4);
    // user nice system idle iowait irq softirq steal; guest time is already in user.
    uint64_t v[8] = {};
    int got = 0;
    while (got < 8 && nextUint(s, v[got])) ++got;
    if (got < 4) return std::nullopt;
    uint64_t total = 0;
    for (int i = 0; i < got; ++i) total += v[i];
    uint64_t idle = v[3] + v[4];
    uint64_t busy = total - idle;
    double pct = 0;
    if (haveLast_ && total > lastTotal_ && busy >= lastBusy_) {
      pct = static_cast<double>(busy - lastBusy_) / static_cast<double>(total - lastTotal_) * 100.0;
      pct = std::clamp(pct, 0.0, 100.0);
    } else if (!haveLast_ && total > 0) {
      // Counters large enough to wrap the sums must not give more than 100.
      pct = std::clamp(static_cast<double>(busy) / static_cast<double>(total) * 100.0, 0.0, 100.0);
    }
    haveLast_ = true;
    lastBusy_ = busy;
    lastTotal_ = total;
    return pct;
  }

  std::optional<double> SystemMem() override {
    double pct = 0;
    if (!shared_->readMeminfo(pct)) return std::nullopt;
    return pct;
  }

  std::optional<std::vector<int64_t>> Pids() override {
    DIR* d = ::opendir(shared_->root.c_str());
    if (!d) return std::nullopt;
    std::vector<int64_t> pids;
    pids.reserve(lastCount_ + 16);
    while (dirent* e = ::readdir(d)) {
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN) continue;
      const char* p = e->d_name;
      if (*p < '1' || *p > '9') continue;
      int64_t pid = 0;
      for (; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
      if (*p != '\0') continue;
      pids.push_back(pid);
    }
    ::closedir(d);
    lastCount_ = pids.size();
    return pids;
  }

  std::unique_ptr<ProcessHandle> Open(int64_t pid) override {
    return std::make_unique<ProcfsHandle>(shared_, pid);
  }

  std::string Comm(int64_t pid) override {
    auto text = readWhole(shared_->root + "/" + base::itoa(pid) + "/comm");
    if (!text) return "";
    return std::string(base::trim(*text));
  }

  std::string Cmdline(int64_t pid) override {
    auto text = readWhole(shared_->root + "/" + base::itoa(pid) + "/cmdline");
    if (!text) return "";
    std::replace(text->begin(), text->end(), '\0', ' ');
    return std::string(base::trim(*text));
  }

  int CPUCount() override { return base::cpuCount(); }

 private:
  std::shared_ptr<Shared> shared_;
  int statFd_ = -1;
  bool haveLast_ = false;
  uint64_t lastBusy_ = 0;
  uint64_t lastTotal_ = 0;
  size_t lastCount_ = 0;
};

}  // namespace

std::unique_ptr<Source> NewProcfsSource(const std::string& procRoot, ProcfsOptions options) {
  return std::make_unique<ProcfsSource>(procRoot, std::move(options));
}

int64_t KeptDescriptors() {
  std::lock_guard lock(budgetMu);
  return keptFds;
}

}  // namespace vesk::sampler
