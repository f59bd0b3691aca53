#include "probe/tracer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "probe/jobs.h"
#include "probe/jvm_attach.h"
#include "probe/sandbox.h"
#include "probewire/protocol.h"

namespace vesk::probe {

namespace pw = probewire;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double kStopWaitMs = 20;          // a thread not stopped by then is left alone
constexpr size_t kStackWindow = 32u << 10;  // copied from the stack pointer up
constexpr double kMaxStopShare = 0.05;      // of the job's time, per thread
constexpr int kMaxThreadsPerRound = 64;
constexpr double kDeadlineGraceSec = 8;
constexpr int kMaxJvmCommands = 32;
constexpr int kRoundsPerSend = 5;
constexpr size_t kSendBytes = 256u << 10;  // or sooner, when rounds are large

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void onAlarm(int) {}

// Interrupts a blocking wait after ms (SIGALRM without SA_RESTART).
class WaitDeadline {
 public:
  explicit WaitDeadline(double ms) {
    itimerval t{};
    t.it_value.tv_sec = static_cast<time_t>(ms / 1000);
    t.it_value.tv_usec = static_cast<suseconds_t>((ms - 1000.0 * t.it_value.tv_sec) * 1000);
    if (t.it_value.tv_sec == 0 && t.it_value.tv_usec == 0) t.it_value.tv_usec = 1;
    ::setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~WaitDeadline() {
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }
};

std::string readSmall(const std::string& path, size_t max = 1u << 20) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return "";
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > max) out.resize(max);
  return out;
}

struct Mapping {
  uint64_t start = 0, end = 0;
  bool exec = false;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string path;
};

// /proc/<pid>/maps: "start-end perms offset major:minor inode   path"; every mapping,
// anonymous ones (inode 0) too.
std::vector<Mapping> readMaps(const std::string& procRoot, int64_t pid) {
  std::vector<Mapping> out;
  const std::string text = readSmall(procRoot + "/" + std::to_string(pid) + "/maps", 16u << 20);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start = 0, end = 0, offset = 0, inode = 0;
    unsigned major = 0, minor = 0;
    char perms[8] = {};
    int consumed = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset,
                    &major, &minor, &inode, &consumed) < 7)
      continue;
    Mapping m;
    m.start = start;
    m.end = end;
    m.exec = perms[2] == 'x';
    m.dev = makedev(major, minor);
    m.ino = static_cast<ino_t>(inode);
    m.path =
        consumed > 0 && static_cast<size_t>(consumed) <= line.size() ? line.substr(consumed) : "";
    out.push_back(std::move(m));
  }
  return out;
}

// Every mapping's address range, in order.
std::vector<std::pair<uint64_t, uint64_t>> allRanges(const std::string& procRoot, int64_t pid) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Mapping& m : readMaps(procRoot, pid)) out.emplace_back(m.start, m.end);
  std::sort(out.begin(), out.end());
  return out;
}

// The file a mapping holds, whatever its path says in any mount namespace: only a
// regular file, and only the very one of the maps line.
int openMapped(const std::string& procRoot, int64_t pid, const Mapping& m) {
  char name[64];
  std::snprintf(name, sizeof name, "/%llx-%llx", static_cast<unsigned long long>(m.start),
                static_cast<unsigned long long>(m.end));
  const std::string path = procRoot + "/" + std::to_string(pid) + "/map_files" + name;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != m.dev || st.st_ino != m.ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool exists(const std::string& procRoot, int64_t pid) {
  return ::access((procRoot + "/" + std::to_string(pid)).c_str(), F_OK) == 0;
}

// The target's /proc directory, opened once: a sampling round reads the state of
// every thread, many times a second. Each thread's stat file stays open (a read
// from offset 0 is always fresh), and a descriptor of a thread that has ended
// reads nothing, whoever gets its id next.
class TargetProc {
 public:
  TargetProc(const std::string& procRoot, int64_t pid) {
    dir_ =
        ::open((procRoot + "/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_ < 0) return;
    int fd = ::openat(dir_, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
      tasks_ = ::fdopendir(fd);
      if (tasks_ == nullptr) ::close(fd);
    }
  }
  ~TargetProc() {
    for (const auto& [tid, fd] : stat_) ::close(fd);
    if (tasks_ != nullptr) ::closedir(tasks_);
    if (dir_ >= 0) ::close(dir_);
  }
  TargetProc(const TargetProc&) = delete;
  TargetProc& operator=(const TargetProc&) = delete;

  std::pair<dev_t, ino_t> exe() const {
    struct stat st {};
    if (dir_ < 0 || ::fstatat(dir_, "exe", &st, 0) != 0) return {0, 0};
    return {st.st_dev, st.st_ino};
  }

  // The thread ids, sorted; the files of threads no longer listed are let go.
  std::vector<int64_t> tasks(size_t max = 4096) {
    std::vector<int64_t> out;
    if (tasks_ == nullptr) return out;
    ::rewinddir(tasks_);
    while (dirent* e = ::readdir(tasks_)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      out.push_back(std::atoll(e->d_name));
      if (out.size() >= max) break;
    }
    std::sort(out.begin(), out.end());
    for (auto it = stat_.begin(); it != stat_.end();) {
      if (std::binary_search(out.begin(), out.end(), it->first)) {
        ++it;
      } else {
        ::close(it->second);
        nsTid_.erase(it->first);
        it = stat_.erase(it);
      }
    }
    return out;
  }

  // The scheduler state letter of a thread ('R' running), '?' when it cannot be read.
  char state(int64_t tid) {
    char line[1024];
    const ssize_t n = readStat(tid, line, sizeof line - 1);
    if (n <= 0) return '?';
    const std::string_view text(line, static_cast<size_t>(n));
    const size_t paren = text.rfind(')');  // the name may hold anything, even ") R"
    if (paren == std::string_view::npos || paren + 2 >= text.size()) return '?';
    return text[paren + 2];
  }

  // The thread's id in its own pid namespace: the last NSpid field of its status.
  int64_t nsTid(int64_t tid) {
    if (auto it = nsTid_.find(tid); it != nsTid_.end()) return it->second;
    int64_t id = tid;
    const int fd = dir_ < 0 ? -1
                            : ::openat(dir_, ("task/" + std::to_string(tid) + "/status").c_str(),
                                       O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd >= 0) {
      std::string text(16384, '\0');
      const ssize_t n = ::read(fd, text.data(), text.size());
      ::close(fd);
      text.resize(n > 0 ? static_cast<size_t>(n) : 0);
      size_t at = text.find("\nNSpid:");
      if (at != std::string::npos) {
        size_t eol = text.find('\n', at + 1);
        std::string field =
            text.substr(at + 8, eol == std::string::npos ? std::string::npos : eol - at - 8);
        size_t last = field.find_last_of(" \t");
        id = std::atoll(field.c_str() + (last == std::string::npos ? 0 : last + 1));
      }
    }
    if (nsTid_.size() < kMaxOpenThreads) nsTid_[tid] = id;
    return id;
  }

 private:
  static constexpr size_t kMaxOpenThreads = 512;

  ssize_t readStat(int64_t tid, char* buf, size_t size) {
    auto it = stat_.find(tid);
    if (it == stat_.end()) {
      if (dir_ < 0) return -1;
      const int fd = ::openat(dir_, ("task/" + std::to_string(tid) + "/stat").c_str(),
                              O_RDONLY | O_CLOEXEC | O_NOCTTY);
      if (fd < 0) return -1;
      if (stat_.size() >= kMaxOpenThreads) {  // beyond the cap: opened for this read only
        const ssize_t n = ::pread(fd, buf, size, 0);
        ::close(fd);
        return n;
      }
      it = stat_.emplace(tid, fd).first;
    }
    return ::pread(it->second, buf, size, 0);
  }

  int dir_ = -1;
  DIR* tasks_ = nullptr;
  std::map<int64_t, int> stat_;
  std::map<int64_t, int64_t> nsTid_;
};

// Copies up to n bytes from addr on through a descriptor of the target's memory,
// stopping at the first page that cannot be read: a stack window may run past the
// end of the mapping. Nothing is read once the memory the descriptor was opened on
// is gone: after an exec the new program is never read through it.
std::string copyFrom(int mem, uint64_t addr, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n && addr + got <= static_cast<uint64_t>(INT64_MAX)) {
    ssize_t r = ::pread(mem, out.data() + got, n - got, static_cast<off_t>(addr + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

class Tracer {
 public:
  Tracer(const Job& job, int sock, pid_t probe)
      : job_(job), sock_(sock), probe_(probe), proc_(job.procRoot, job.pid) {
    exe_ = proc_.exe();
    // Opened once the program is known and kept only if it is still that program: a
    // descriptor keeps the memory it was opened on, so every stack window and every
    // read of the probe is of the program the modules describe, never of what it
    // executes later (a set-user-ID program).
    mem_ = ::open((job.procRoot + "/" + std::to_string(job.pid) + "/mem").c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (mem_ >= 0 && proc_.exe() != exe_) {
      ::close(mem_);
      mem_ = -1;
    }
    stopBudgetMs_ = kMaxStopShare * job.seconds * 1000.0;
    // One buffer for the whole job, never moved: every page of memory a fresh
    // process touches first costs a fault.
    pendingRounds_.reserve(kSendBytes + pw::kMaxSamplesPerRound * (kStackWindow + 512));
  }

  // Serves the probe until its result or the deadline. The reason it ended, or "".
  // Sampling rounds are taken on the tracer's own schedule once asked for, so that
  // the pace does not wait on the probe; its other requests are answered between.
  std::string serve(int outFd, Clock::time_point deadline) {
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(1.0 / std::max(1, job_.hz)));
    bool sampling = false;
    Clock::time_point nextRound{}, samplingEnd{};
    for (;;) {
      const Clock::time_point now = Clock::now();
      if (now >= deadline) return "deadline of " + std::to_string(deadlineSec()) + "s passed";
      Clock::time_point wake = sampling ? std::min(nextRound, deadline) : deadline;
      // To the nanosecond: a wait cut to whole milliseconds would spin before each round.
      const int64_t left = std::max<int64_t>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
      const timespec ts{static_cast<time_t>(left / 1000000000),
                        static_cast<long>(left % 1000000000)};
      pollfd p{sock_, POLLIN, 0};
      int n = ::ppoll(&p, 1, &ts, nullptr);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) {
        if (!sampling || Clock::now() < nextRound) continue;
        pw::SampleReply round = sampleRound();
        nextRound += period;
        while (nextRound < Clock::now()) nextRound += period;  // behind: skip missed rounds
        round.last = round.state != pw::TargetState::kRunning || nextRound >= samplingEnd;
        if (round.last) sampling = false;
        // Rounds go out a few at a time: the probe wakes once for them all.
        pw::appendFrame(pendingRounds_, round);
        if (++pending_ >= kRoundsPerSend || round.last || pendingRounds_.size() >= kSendBytes)
          if (!flushRounds()) return "";
        continue;
      }
      Result<pw::Frame> f = pw::recvFrame(sock_);
      if (!f.ok()) return "";             // the probe went away: its exit status says why
      for (int fd : f->fds) ::close(fd);  // the probe sends no descriptors
      switch (f->type) {
        case pw::Type::kSample:
          if (!sampling) {
            sampling = true;
            nextRound = Clock::now();
            samplingEnd = nextRound + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(job_.seconds));
          }
          break;
        case pw::Type::kTaskStates:
          if (!reply(pw::Type::kTaskStates, pw::encode(taskStates()))) return "";
          break;
        case pw::Type::kDebugFile:
          if (!debugFile(f->payload)) return "";
          break;
        case pw::Type::kPerfMap:
          if (!perfMap()) return "";
          break;
        case pw::Type::kJvmCommand:
          if (!reply(pw::Type::kJvmCommand, jvmCommand(f->payload))) return "";
          break;
        case pw::Type::kJvmThreadCpu:
          if (!reply(pw::Type::kJvmThreadCpu, jvmThreadCpu())) return "";
          break;
        case pw::Type::kHsperfdata:
          if (!hsperfdata()) return "";
          break;
        case pw::Type::kResult: {
          // Passed on as it came if it is well formed; the daemon checks it again.
          Result<pw::Fields> fields = pw::decodeFields(f->payload);
          if (!fields.ok()) return "sent a damaged result";
          const std::string bytes = pw::frameBytes(pw::Type::kResult, f->payload);
          (void)writeAll(outFd, bytes);  // a daemon that stopped reading has gone
          return "";
        }
        default:
          return "sent an unknown request";
      }
    }
  }

  ~Tracer() {
    if (mem_ >= 0) ::close(mem_);
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  int deadlineSec() const { return static_cast<int>(job_.seconds + kDeadlineGraceSec); }

  // The target's memory for reading, or -1.
  int memory() const { return mem_; }

 private:
  static bool writeAll(int fd, const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }

  bool reply(pw::Type type, const std::string& payload) {
    return flushRounds() && pw::sendFrame(sock_, type, payload).ok();
  }

  bool flushRounds() {
    const bool ok = pendingRounds_.empty() || writeAll(sock_, pendingRounds_);
    pendingRounds_.clear();
    pending_ = 0;
    return ok;
  }

  std::vector<pw::TaskState> taskStates() {
    std::vector<pw::TaskState> out;
    for (int64_t tid : proc_.tasks()) out.push_back({tid, proc_.nsTid(tid), proc_.state(tid)});
    return out;
  }

  // A debug file by build-id under /usr/lib/debug only: root's own directory, so
  // nothing there was placed by the suspect's user.
  bool debugFile(std::string_view payload) {
    pw::Reader r(payload);
    std::string id(r.str());
    bool valid = r.done() && id.size() >= 4 && id.size() <= 128;
    for (char c : id) valid = valid && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    int fd = -1;
    if (valid) {
      const std::string path =
          "/usr/lib/debug/.build-id/" + id.substr(0, 2) + "/" + id.substr(2) + ".debug";
      fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      struct stat st {};
      if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0)) {
        ::close(fd);
        fd = -1;
      }
    }
    std::vector<int> fds;
    if (fd >= 0) fds.push_back(fd);
    bool ok = pw::sendFrame(sock_, pw::Type::kDebugFile, fd >= 0 ? "1" : "0", fds).ok();
    if (fd >= 0) ::close(fd);
    return ok;
  }

  // A JVM's answer to one command of the attach allow-list, as raw text: the probe
  // parses it. The exchange runs in a child holding the JVM user's credentials.
  std::string jvmCommand(std::string_view payload) {
    pw::Reader r(payload);
    std::string command(r.str());
    pw::Writer w;
    if (!r.done()) return w.u64(0).str("damaged request").bytes();
    if (jvmCommands_++ >= kMaxJvmCommands) return w.u64(0).str("too many commands").bytes();
    Result<std::string> reply = JvmCommand(job_.pid, command, std::chrono::seconds(10));
    return reply.ok() ? w.u64(1).str(*reply).bytes() : w.u64(0).str(reply.error()).bytes();
  }

  std::string jvmThreadCpu() {
    pw::Writer w;
    Result<std::map<int64_t, int64_t>> cpu = JvmThreadCpuMs(job_.pid, job_.procRoot);
    if (!cpu.ok()) return w.u64(0).bytes();
    w.u64(cpu->size());
    for (const auto& [tid, ms] : *cpu) w.i64(tid).i64(ms);
    return w.bytes();
  }

  bool hsperfdata() {
    Result<int> fd = OpenHsperfdata(job_.pid);
    std::vector<int> fds;
    if (fd.ok()) fds.push_back(*fd);
    bool ok = pw::sendFrame(sock_, pw::Type::kHsperfdata, fd.ok() ? "1" : fd.error(), fds).ok();
    if (fd.ok()) ::close(*fd);
    return ok;
  }

  // The perf map a JIT (node --perf-basic-prof, a JVM's Compiler.perfmap) writes
  // into the /tmp of the target's own mount namespace, named by its own pid: opened
  // without following a link, only a regular file of the target's user (or root's).
  bool perfMap() {
    const std::string proc = job_.procRoot + "/" + std::to_string(job_.pid);
    const std::string path =
        proc + "/root/tmp/perf-" + std::to_string(proc_.nsTid(job_.pid)) + ".map";
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {
    }, owner{};
    if (fd >= 0 &&
        (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::stat(proc.c_str(), &owner) != 0 ||
         (st.st_uid != owner.st_uid && st.st_uid != 0))) {
      ::close(fd);
      fd = -1;
    }
    std::vector<int> fds;
    if (fd >= 0) fds.push_back(fd);
    bool ok = pw::sendFrame(sock_, pw::Type::kPerfMap, fd >= 0 ? "1" : "0", fds).ok();
    if (fd >= 0) ::close(fd);
    return ok;
  }

  // Seizes the thread and waits, at most kStopWaitMs, until it has stopped.
  // *signal is a signal it was stopped for, to be handed back on detach.
  // "" on success; *stuck when it is seized but has not stopped.
  std::string stopThread(pid_t tid, int* signal, bool* stuck) {
    *signal = 0;
    *stuck = false;
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0)
      return std::string("ptrace seize: ") + std::strerror(errno);
    if (::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      const int e = errno;
      (void)::ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      return std::string("ptrace interrupt: ") + std::strerror(e);
    }
    int status = 0;
    pid_t w;
    {
      WaitDeadline d(kStopWaitMs);
      w = ::waitpid(tid, &status, __WALL);
    }
    if (w < 0 && errno == EINTR) {
      *stuck = true;
      return "thread did not stop within " + std::to_string(static_cast<int>(kStopWaitMs)) + " ms";
    }
    if (w != tid) return std::string("wait for stop: ") + std::strerror(errno);
    if (!WIFSTOPPED(status)) return "thread ended";
    if ((status >> 16) != PTRACE_EVENT_STOP) *signal = WSTOPSIG(status);
    return "";
  }

  // Threads seized earlier that had not stopped: let go of those that have stopped since.
  void releaseStuck() {
    for (auto it = stuck_.begin(); it != stuck_.end();) {
      int status = 0;
      pid_t w = ::waitpid(*it, &status, __WALL | WNOHANG);
      if (w == *it && WIFSTOPPED(status)) {
        const int sig = (status >> 16) != PTRACE_EVENT_STOP ? WSTOPSIG(status) : 0;
        (void)::ptrace(PTRACE_DETACH, *it, nullptr,
                       reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
        it = stuck_.erase(it);
      } else if (w == *it || (w < 0 && errno == ECHILD)) {
        it = stuck_.erase(it);  // ended, or no longer ours
      } else {
        ++it;
      }
    }
  }

  // The stack window from sp: kStackWindow, but not past the end of the mapping sp
  // is in (a thread's stack ends where the next mapping may begin).
  size_t windowAt(uint64_t sp) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto it = std::upper_bound(
          ranges_.begin(), ranges_.end(), sp,
          [](uint64_t a, const std::pair<uint64_t, uint64_t>& r) { return a < r.first; });
      if (it != ranges_.begin() && sp < std::prev(it)->second)
        return static_cast<size_t>(std::min<uint64_t>(kStackWindow, std::prev(it)->second - sp));
      if (attempt == 0) ranges_ = allRanges(job_.procRoot, job_.pid);  // a new thread's stack
    }
    return kStackWindow;
  }

  pw::SampleReply sampleRound() {
    pw::SampleReply out;
    releaseStuck();
    int stopped = 0;
    bool unread = false;
    for (int64_t tid64 : proc_.tasks()) {
      const pid_t tid = static_cast<pid_t>(tid64);
      if (stuck_.count(tid) != 0) continue;
      double& used = stopMs_[tid];
      if (used > stopBudgetMs_) continue;  // stopped long enough already
      if (proc_.state(tid) != 'R') {
        ++out.idle;
        continue;
      }
      if (stopped >= kMaxThreadsPerRound) break;
      ++stopped;
      int signal = 0;
      bool stuck = false;
      std::string err = stopThread(tid, &signal, &stuck);
      // The thread is stopped from here until it is let go: the time it took to
      // come to a stop it was still running.
      const Clock::time_point t0 = Clock::now();
      if (!err.empty()) {
        if (stuck) stuck_.insert(tid);
        ++out.failures;
        out.lastError = err;
        continue;
      }
      pw::ThreadSample s;
      s.tid = tid;
      user_regs_struct regs{};
      if (::ptrace(PTRACE_GETREGS, tid, nullptr, &regs) == 0) {
        const auto* words = reinterpret_cast<const unsigned long long*>(&regs);
        for (size_t i = 0; i < sizeof regs / sizeof *words; ++i) s.regs.push_back(words[i]);
        s.stackBase = regs.rsp;
        s.stack = copyFrom(mem_, regs.rsp, windowAt(regs.rsp));
      }
      if (::ptrace(PTRACE_DETACH, tid, nullptr,
                   reinterpret_cast<void*>(static_cast<intptr_t>(signal))) != 0)
        out.lastError = std::string("ptrace detach: ") + std::strerror(errno);
      s.stopMs = msSince(t0);
      used += s.stopMs;
      if (s.regs.empty()) {
        ++out.failures;
        out.lastError = "ptrace getregs failed";
        continue;
      }
      if (s.stack.empty()) {  // not the memory the modules describe, or no stack there
        unread = true;
        ++out.failures;
        out.lastError = "stack not readable";
        continue;
      }
      out.samples.push_back(std::move(s));
      if (out.samples.size() >= pw::kMaxSamplesPerRound) break;
    }
    // The program is looked at again only when a round copied nothing or a stack
    // could not be read: an exec leaves the memory descriptor reading nothing.
    if ((unread || out.samples.empty()) && proc_.exe() != exe_) {
      out.state =
          exists(job_.procRoot, job_.pid) ? pw::TargetState::kExecuted : pw::TargetState::kExited;
    } else if (stopped == 0 && out.idle == 0 && !exists(job_.procRoot, job_.pid)) {
      out.state = pw::TargetState::kExited;
    }
    return out;
  }

  const Job& job_;
  int sock_;
  pid_t probe_;
  TargetProc proc_;
  std::pair<dev_t, ino_t> exe_;
  int mem_ = -1;
  double stopBudgetMs_ = 0;
  std::map<pid_t, double> stopMs_;
  std::set<pid_t> stuck_;
  int jvmCommands_ = 0;
  std::string pendingRounds_;  // whole frames of rounds not yet sent
  int pending_ = 0;
  std::vector<std::pair<uint64_t, uint64_t>> ranges_;  // every mapping, by start
};

std::string describeExit(int status) {
  if (WIFSIGNALED(status)) {
    const char* d = ::sigdescr_np(WTERMSIG(status));
    return "killed by signal " + std::to_string(WTERMSIG(status)) +
           (d != nullptr ? std::string(" (") + d + ")" : "");
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return "exited with status " + std::to_string(WEXITSTATUS(status));
  return "";
}

// Sends the suspect's executable mappings' files, then the job.
bool sendSetup(int sock, const Job& job, int memory) {
  std::vector<Mapping> maps = readMaps(job.procRoot, job.pid);
  struct Group {
    Mapping first;
    uint64_t low, high;
    bool exec;
  };
  std::vector<Group> groups;
  for (const Mapping& m : maps) {
    if (m.ino == 0) continue;  // anonymous: no file to send
    if (!groups.empty() && groups.back().first.dev == m.dev && groups.back().first.ino == m.ino &&
        groups.back().first.path == m.path) {
      groups.back().high = std::max(groups.back().high, m.end);
      groups.back().exec = groups.back().exec || m.exec;
      continue;
    }
    groups.push_back({m, m.start, m.end, m.exec});
  }
  size_t sent = 0;
  for (const Group& g : groups) {
    if (!g.exec || sent >= pw::kMaxModules) continue;
    int fd = openMapped(job.procRoot, job.pid, g.first);
    if (fd < 0) continue;
    pw::ModuleMsg m;
    m.low = g.low;
    m.high = g.high;
    m.executable = true;
    m.path = g.first.path.substr(0, pw::kMaxPathBytes);
    bool ok = pw::sendFrame(sock, pw::Type::kModule, pw::encode(m), {fd}).ok();
    ::close(fd);
    if (!ok) return false;
    ++sent;
  }
  if (memory >= 0 &&
      (job.name == "node" || job.name == "python-dump" || job.name == "python-samples")) {
    // The probe reads the interpreter's state itself, through the tracer's descriptor
    // of the target's memory: for reading that memory and nothing else.
    if (!pw::sendFrame(sock, pw::Type::kMemory, "", {memory}).ok()) return false;
  }
  pw::SetupMsg s;
  s.job = job.name;
  s.pid = job.pid;
  s.seconds = job.seconds;
  s.hz = job.hz;
  return pw::sendFrame(sock, pw::Type::kSetup, pw::encode(s)).ok();
}

}  // namespace

bool knownJob(const std::string& name) {
  return name == "native" || name == "node" || name == "java" || name == "python-dump" ||
         name == "python-samples" || name == "sandbox-check";
}

int RunTracer(const Job& job, int outFd) {
  auto end = [&](const std::string& reason) {
    const std::string bytes = pw::frameBytes(pw::Type::kEnd, reason);
    (void)!::write(outFd, bytes.data(), bytes.size());
    return 0;
  };
  if (!knownJob(job.name)) return end("unknown job " + job.name);
  if (job.pid <= 0) return end("invalid pid");
  if (job.pid == ::getppid() || job.pid == ::getpid())
    return end("pid " + std::to_string(job.pid) + " is vesk itself: it never stops itself");
  struct sigaction sa {};
  sa.sa_handler = onAlarm;  // no SA_RESTART: a wait past its deadline returns EINTR
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    return end(std::string("socketpair: ") + std::strerror(errno));
  const int buffer = 4 << 20;  // rounds queue here while the probe unwinds
  (void)::setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &buffer, sizeof buffer);
  const Clock::time_point started = Clock::now();
  pid_t child = ::fork();
  if (child < 0) return end(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    ::close(pair[0]);
    if (outFd != pair[1]) ::close(outFd);
    Status st = EnterSandbox(pair[1]);
    if (!st.ok()) _exit(3);
    _exit(RunProbeJob(pair[1]));
  }
  ::close(pair[1]);
  Tracer tracer(job, pair[0], child);
  std::string reason;
  // A job that cannot be sent means the probe has gone: its exit status says why.
  const bool given = sendSetup(pair[0], job, tracer.memory());
  if (given) {
    const auto deadline =
        started +
        std::chrono::milliseconds(static_cast<int64_t>(1000.0 * (job.seconds + kDeadlineGraceSec)));
    reason = tracer.serve(outFd, deadline);
  }
  ::close(pair[0]);
  if (!reason.empty()) (void)::kill(child, SIGKILL);
  int status = 0;
  pid_t w;
  {
    WaitDeadline d(2000);
    w = ::waitpid(child, &status, 0);
  }
  if (w != child) {
    (void)::kill(child, SIGKILL);
    (void)::waitpid(child, &status, 0);
  }
  if (reason.empty()) reason = describeExit(status);
  if (reason.empty() && !given) reason = "could not be given the job";
  if (reason.empty() && !WIFEXITED(status)) reason = "ended without a result";
  return end(reason);
}

}  // namespace vesk::probe
