#include "probe/jvm_attach.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/openat2.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/fs.h"

namespace vesk::probe {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using Fd = base::UniqueFd;

std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string procDir(const std::string& procRoot, int64_t pid) {
  return procRoot + "/" + std::to_string(pid);
}

// At most maxBytes of a /proc file; the whole of it when shorter.
Result<std::string> readProcFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return Result<std::string>::Fail(errnoText(path));
  std::string out;
  char buf[8192];
  while (out.size() < maxBytes) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, maxBytes - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Result<std::string>::Fail(errnoText(path));
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct ProcStatus {
  uid_t euid = 0;
  gid_t egid = 0;
  int64_t nspid = -1;
  uint64_t sigCaught = 0;
};

// The fields of /proc/<pid>/status that attaching needs.
Result<ProcStatus> readStatus(const std::string& dir) {
  auto text = readProcFile(dir + "/status", 64 << 10);
  if (!text) return Result<ProcStatus>::Fail(text.error());
  ProcStatus st;
  bool uid = false, gid = false, sig = false;
  size_t at = 0;
  const std::string& s = *text;
  while (at < s.size()) {
    size_t nl = s.find('\n', at);
    if (nl == std::string::npos) nl = s.size();
    std::string line = s.substr(at, nl - at);
    at = nl + 1;
    auto fields = [&](const char* key) {
      std::vector<std::string> out;
      if (line.rfind(key, 0) != 0) return out;
      size_t i = std::strlen(key);
      while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
      }
      return out;
    };
    if (auto f = fields("Uid:"); f.size() >= 2) {
      st.euid = static_cast<uid_t>(std::strtoul(f[1].c_str(), nullptr, 10));
      uid = true;
    } else if (auto f = fields("Gid:"); f.size() >= 2) {
      st.egid = static_cast<gid_t>(std::strtoul(f[1].c_str(), nullptr, 10));
      gid = true;
    } else if (auto f = fields("NSpid:"); !f.empty()) {
      st.nspid = std::strtoll(f.back().c_str(), nullptr, 10);
    } else if (auto f = fields("SigCgt:"); f.size() == 1) {
      st.sigCaught = std::strtoull(f[0].c_str(), nullptr, 16);
      sig = true;
    }
  }
  if (!uid || !gid || !sig) return Result<ProcStatus>::Fail(dir + "/status: fields missing");
  return st;
}

// True when a mapping of the process is a file named libjvm.so (also one replaced
// since: " (deleted)").
bool mapsLibjvm(const std::string& dir) {
  Fd fd(::open((dir + "/maps").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd.valid()) return false;
  std::string window;
  char buf[16384];
  size_t total = 0;
  while (total < (256u << 20)) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    window.append(buf, static_cast<size_t>(n));
    size_t end = window.rfind('\n');
    if (end == std::string::npos) continue;
    for (size_t at = 0; at <= end;) {
      size_t nl = window.find('\n', at);
      std::string_view line(window.data() + at, nl - at);
      for (std::string_view tail : {"/libjvm.so", "/libjvm.so (deleted)"})
        if (line.size() >= tail.size() && line.substr(line.size() - tail.size()) == tail)
          return true;
      at = nl + 1;
    }
    window.erase(0, end + 1);
    if (window.size() > 65536) window.clear();  // a line no map has
  }
  return false;
}

// The NUL-separated strings of a /proc file (cmdline, environ).
std::vector<std::string> nulSeparated(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Which of the refusing options the words turn on, or "". The last of
// -XX:+DisableAttachMechanism and -XX:-DisableAttachMechanism wins, as in the JVM.
std::string refusingOption(const std::vector<std::string>& words) {
  bool xrs = false, disabled = false;
  for (const std::string& w : words) {
    if (w == "-Xrs") xrs = true;
    if (w == "-XX:+DisableAttachMechanism") disabled = true;
    if (w == "-XX:-DisableAttachMechanism") disabled = false;
  }
  if (xrs) return "-Xrs";
  if (disabled) return "-XX:+DisableAttachMechanism";
  return "";
}

std::vector<std::string> splitSpaces(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t' && s[j] != '\n') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// glibc 2.36 declares these without C linkage for C++; the system calls are direct.
int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

int openat2(int dirfd, const char* path, uint64_t flags, uint64_t resolve) {
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// The JVM's /tmp, resolved inside its own root (links that point out of it are
// taken as pointing into it). flags: O_PATH to use it as a directory, O_RDONLY to
// list it.
Result<Fd> openJvmTmp(int64_t pid, int flags) {
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  Fd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return Result<Fd>::Fail(errnoText(root));
  // openat2 takes no other flags with O_PATH.
  if ((flags & O_PATH) == 0) flags |= O_NOCTTY | O_NONBLOCK;
  Fd tmp(openat2(rootFd.get(), "tmp", flags | O_DIRECTORY | O_CLOEXEC,
                 RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
  if (!tmp.valid()) return Result<Fd>::Fail(errnoText(root + "/tmp"));
  return tmp;
}

// name in dir when it is a regular file of uid, opened read-only: first as a path
// without following a link, checked, then reopened through that very descriptor, so
// what was checked is what is opened.
Result<int> openOwnedRegular(int dir, const std::string& name, uid_t uid) {
  Fd path(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!path.valid()) return Result<int>::Fail(errnoText(name));
  struct stat st {};
  if (::fstat(path.get(), &st) != 0) return Result<int>::Fail(errnoText(name));
  if (!S_ISREG(st.st_mode)) return Result<int>::Fail(name + ": not a regular file");
  if (st.st_uid != uid) return Result<int>::Fail(name + ": not the JVM user's");
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Result<int>::Fail(errnoText(name));
  return fd;
}

int64_t msLeft(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
}

void sleepMs(int64_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Waits until fd is ready for events or the deadline passes; false at the deadline
// or on an error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    int64_t left = msLeft(deadline);
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// ---- The child: the exchange under the JVM user's credentials ----

// What the child tells the caller through the pipe: event bytes, then the outcome.
constexpr char kTriggerMade = 'T';
constexpr char kTriggerRemoved = 'R';
constexpr char kReply = 'O';  // followed by the reply until EOF
constexpr char kError = 'E';  // followed by the error text until EOF

struct Exchange {
  pid_t parent;
  int64_t pid;
  int pidfd;
  int rootFd;
  int out;  // the pipe's write end
  ProcStatus status;
  std::string command;
  std::string request;
  std::string noSignal;  // why the JVM must not be signalled; "" when it may
  size_t maxBytes;
  Clock::time_point deadline;
};

void writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) ::_exit(3);
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void tell(const Exchange& x, char event) { writeAll(x.out, &event, 1); }

[[noreturn]] void childFail(const Exchange& x, const std::string& why) {
  tell(x, kError);
  writeAll(x.out, why.data(), why.size());
  ::_exit(1);
}

// Closes every descriptor but the ones kept, so the JVM user's process holds
// nothing of the tracer's.
void closeAllBut(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  unsigned from = 3;
  for (int fd : keep) {
    if (fd < static_cast<int>(from)) continue;
    if (static_cast<unsigned>(fd) > from) ::syscall(SYS_close_range, from, fd - 1, 0);
    from = static_cast<unsigned>(fd) + 1;
  }
  ::syscall(SYS_close_range, from, ~0u, 0);
}

// A connected socket to the JVM's listener, or -1 when there is none yet.
int tryConnect(const Exchange& x, const std::string& name, std::string* why) {
  struct stat st {};
  if (::fstatat(AT_FDCWD, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    *why = "no attach socket";
    return -1;
  }
  if (!S_ISSOCK(st.st_mode) || st.st_uid != x.status.euid) {
    *why = "the attach socket is not the JVM user's";
    return -1;
  }
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (s < 0) childFail(x, errnoText("socket"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);  // short: checked by the caller
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    *why = errnoText("connect");
    ::close(s);
    return -1;
  }
  if (!waitFor(s, POLLOUT, x.deadline)) childFail(x, "timed out connecting");
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
    *why = "connect: " + std::string(std::strerror(err));
    ::close(s);
    return -1;
  }
  ucred peer{};
  len = sizeof peer;
  if (::getsockopt(s, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid != x.pid ||
      peer.uid != x.status.euid)
    childFail(x, "the attach socket is not served by the JVM");
  return s;
}

// The JVM writes its perf map with fopen("w"): into whatever the name in the shared
// /tmp is (a link another user planted), and readable by all (its code addresses).
// Made beforehand as the JVM user's private file, or an existing one made private, it
// is written into that file, whose mode the truncation keeps.
void preparePerfMap(const Exchange& x, int tmp) {
  const std::string name = "perf-" + std::to_string(x.status.nspid) + ".map";
  const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::openat(tmp, name.c_str(), flags | O_CREAT | O_EXCL, 0600);
  if (fd < 0 && errno == EEXIST) {
    fd = ::openat(tmp, name.c_str(), flags);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != x.status.euid ||
        st.st_nlink != 1 || ::fchmod(fd, 0600) != 0) {
      if (fd >= 0) ::close(fd);
      childFail(x, "/tmp/" + name + " is not the JVM user's own file");
    }
  }
  if (fd < 0) childFail(x, errnoText("/tmp/" + name));
  ::close(fd);
}

[[noreturn]] void runExchange(Exchange x) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != x.parent) ::_exit(2);  // the caller is gone already
  ::prctl(PR_SET_DUMPABLE, 0);
  ::signal(SIGPIPE, SIG_DFL);
  closeAllBut({x.pidfd, x.rootFd, x.out});
  const uid_t uid = x.status.euid;
  const gid_t gid = x.status.egid;
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
      ::setresuid(uid, uid, uid) != 0)
    childFail(x, errnoText("taking the JVM user's credentials"));
  uid_t ru, eu, su;
  gid_t rg, eg, sg;
  if (::getresuid(&ru, &eu, &su) != 0 || ::getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
      eu != uid || su != uid || rg != gid || eg != gid || sg != gid)
    childFail(x, "credentials not taken");

  Fd tmp(openat2(x.rootFd, "tmp", O_PATH | O_DIRECTORY | O_CLOEXEC,
                 RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS));
  if (!tmp.valid()) childFail(x, errnoText("the JVM's /tmp"));
  // Relative names from here on: the socket's path stays short whatever /tmp is.
  if (::fchdir(tmp.get()) != 0) childFail(x, errnoText("the JVM's /tmp"));
  const std::string id = std::to_string(x.status.nspid);
  const std::string socketName = ".java_pid" + id;
  const std::string triggerName = ".attach_pid" + id;

  std::string why;
  int s = tryConnect(x, socketName, &why);
  if (s < 0 && !x.noSignal.empty()) childFail(x, x.noSignal + "; no attach listener runs");
  if (s < 0) {
    bool made = false;
    int t = ::openat(tmp.get(), triggerName.c_str(),
                     O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (t >= 0) {
      ::close(t);
      made = true;
      tell(x, kTriggerMade);
    } else if (errno != EEXIST) {
      childFail(x, errnoText("creating the trigger file"));
    }
    // Most of the time goes to waiting for the listener; the rest to the command.
    const auto start = Clock::now();
    const auto budget = x.deadline - start;
    const auto resignal = start + budget * 2 / 5;
    const auto giveUp = start + budget * 4 / 5;
    bool second = false;
    if (pidfdSignal(x.pidfd, SIGQUIT) != 0) {
      why = errnoText("signalling the JVM");
    } else {
      int64_t step = 10;
      while (Clock::now() < giveUp) {
        sleepMs(std::min<int64_t>(step, std::max<int64_t>(msLeft(giveUp), 1)));
        step = std::min<int64_t>(step * 2, 200);
        s = tryConnect(x, socketName, &why);
        if (s >= 0) break;
        if (!second && Clock::now() >= resignal) {
          second = true;
          if (pidfdSignal(x.pidfd, SIGQUIT) != 0) {
            why = errnoText("signalling the JVM");
            break;
          }
        }
      }
    }
    if (made && ::unlinkat(tmp.get(), triggerName.c_str(), 0) == 0) tell(x, kTriggerRemoved);
    if (s < 0) childFail(x, "the JVM did not start its attach listener (" + why + ")");
  }

  if (x.command == "Compiler.perfmap") preparePerfMap(x, tmp.get());
  const char* p = x.request.data();
  size_t n = x.request.size();
  while (n > 0) {
    if (!waitFor(s, POLLOUT, x.deadline)) childFail(x, "timed out sending the request");
    ssize_t w = ::send(s, p, n, MSG_NOSIGNAL);
    if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (w < 0) childFail(x, errnoText("send"));
    p += w;
    n -= static_cast<size_t>(w);
  }
  std::string reply;
  char buf[65536];
  while (reply.size() < x.maxBytes) {
    if (!waitFor(s, POLLIN, x.deadline)) childFail(x, "timed out reading the reply");
    ssize_t r = ::recv(s, buf, std::min(sizeof buf, x.maxBytes - reply.size()), 0);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r < 0) childFail(x, errnoText("recv"));
    if (r == 0) break;
    reply.append(buf, static_cast<size_t>(r));
  }
  ::close(s);
  tell(x, kReply);
  writeAll(x.out, reply.data(), reply.size());
  ::_exit(0);
}

// Removes a trigger file the child made and could not remove itself (it was killed
// at the deadline), when it is still a regular file of the JVM's user.
void removeTrigger(int64_t pid, const ProcStatus& st) {
  auto tmp = openJvmTmp(pid, O_PATH);
  if (!tmp) return;
  const std::string name = ".attach_pid" + std::to_string(st.nspid);
  struct stat s {};
  if (::fstatat(tmp->get(), name.c_str(), &s, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(s.st_mode) &&
      s.st_uid == st.euid)
    (void)::unlinkat(tmp->get(), name.c_str(), 0);  // gone already is as good
}

// Kills the child and reaps it, waiting at most a few seconds for it to go (a child
// stuck in the kernel on a hung file system must not hang the caller).
void killAndReap(pid_t child, int childPidfd) {
  ::kill(child, SIGKILL);
  int status = 0;
  if (childPidfd < 0) {
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  pollfd p{childPidfd, POLLIN, 0};
  while (::poll(&p, 1, 5000) < 0 && errno == EINTR) {
  }
  // Still there after that: left unreaped rather than waited for without end.
  while (::waitpid(child, &status, WNOHANG) < 0 && errno == EINTR) {
  }
}

}  // namespace

namespace {

struct Refusal {
  std::string why;      // "" when the JVM may be signalled
  bool connect = true;  // whether its listener, when it already runs, may be spoken to
};

Refusal refusalOf(int64_t pid, const std::string& procRoot) {
  if (pid <= 0) return {"no process " + std::to_string(pid), false};
  const std::string dir = procDir(procRoot, pid);
  auto st = readStatus(dir);
  if (!st) return {"no process " + std::to_string(pid) + " (" + st.error() + ")", false};
  if (!mapsLibjvm(dir)) return {"not a JVM: libjvm.so is not mapped", false};
  if ((st->sigCaught & 0x4) == 0)
    return {"SIGQUIT is not caught (a JVM with -Xrs, or one still starting)"};
  auto cmdline = readProcFile(dir + "/cmdline", 1 << 20);
  if (!cmdline) return {"command line unreadable: " + cmdline.error()};
  if (std::string opt = refusingOption(nulSeparated(*cmdline)); !opt.empty())
    return {opt + " is on the command line"};
  auto environ = readProcFile(dir + "/environ", 1 << 20);
  if (!environ) return {"environment unreadable: " + environ.error()};
  for (const std::string& var : nulSeparated(*environ)) {
    for (const char* name : {"JAVA_TOOL_OPTIONS=", "JDK_JAVA_OPTIONS=", "_JAVA_OPTIONS="}) {
      if (var.rfind(name, 0) != 0) continue;
      if (std::string opt = refusingOption(splitSpaces(var.substr(std::strlen(name))));
          !opt.empty())
        return {opt + " is in " + std::string(name, std::strlen(name) - 1)};
    }
  }
  return {};
}

}  // namespace

std::string JvmAttachRefusal(int64_t pid, const std::string& procRoot) {
  return refusalOf(pid, procRoot).why;
}

Result<std::string> JvmCommand(int64_t pid, std::string_view command,
                               std::chrono::milliseconds timeout, size_t maxBytes) {
  using R = Result<std::string>;
  const auto deadline = Clock::now() + timeout;
  if (std::find(std::begin(kJvmCommands), std::end(kJvmCommands), command) ==
      std::end(kJvmCommands))
    return R::Fail("diagnostic command not allowed: " + std::string(command.substr(0, 64)));
  if (pid <= 0) return R::Fail("no process " + std::to_string(pid));
  // Opened first: whatever the checks below find is the process this names, and a
  // signal through it never reaches a process that took the pid over since.
  Fd pidfd(pidfdOpen(static_cast<pid_t>(pid)));
  if (!pidfd.valid()) return R::Fail(errnoText("process " + std::to_string(pid)));
  Refusal refusal = refusalOf(pid, "/proc");
  if (!refusal.connect) return R::Fail(refusal.why);
  auto st = readStatus(procDir("/proc", pid));
  if (!st) return R::Fail(st.error());
  if (st->nspid <= 0) return R::Fail("no namespace pid for " + std::to_string(pid));
  const std::string root = "/proc/" + std::to_string(pid) + "/root";
  Fd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return R::Fail(errnoText(root));
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return R::Fail(errnoText("pipe"));
  Fd in(p[0]), out(p[1]);

  Exchange x{.parent = ::getpid(),
             .pid = pid,
             .pidfd = pidfd.get(),
             .rootFd = rootFd.get(),
             .out = out.get(),
             .status = *st,
             .command = std::string(command),
             .request = "",
             .noSignal = refusal.why,
             .maxBytes = maxBytes,
             .deadline = deadline};
  // The protocol version, the command and three arguments, each NUL-terminated.
  x.request.append("1\0jcmd\0", 7);
  x.request.append(command);
  x.request.append("\0\0\0", 3);
  pid_t child = ::fork();
  if (child < 0) return R::Fail(errnoText("fork"));
  if (child == 0) runExchange(std::move(x));
  out.reset();
  Fd childPidfd(pidfdOpen(child));

  std::string got;
  bool timedOut = false;
  char buf[65536];
  const size_t limit = maxBytes + 16;  // the event bytes before the reply
  while (got.size() < limit) {
    if (!waitFor(in.get(), POLLIN, deadline)) {
      timedOut = true;
      break;
    }
    ssize_t n = ::read(in.get(), buf, std::min(sizeof buf, limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  killAndReap(child, childPidfd.get());

  bool made = false, removed = false;
  size_t at = 0;
  for (; at < got.size() && (got[at] == kTriggerMade || got[at] == kTriggerRemoved); ++at)
    (got[at] == kTriggerMade ? made : removed) = true;
  if (made && !removed) removeTrigger(pid, *st);
  if (at < got.size() && got[at] == kReply) return got.substr(at + 1, maxBytes);
  if (at < got.size() && got[at] == kError) return R::Fail(got.substr(at + 1, 300));
  return R::Fail(timedOut ? "timed out after " + std::to_string(timeout.count()) + " ms"
                          : "the attach child ended without an answer");
}

Result<int> OpenHsperfdata(int64_t pid) {
  using R = Result<int>;
  auto st = readStatus(procDir("/proc", pid));
  if (!st) return R::Fail(st.error());
  auto listed = openJvmTmp(pid, O_RDONLY);
  if (!listed) return R::Fail(listed.error());
  Fd list = std::move(listed.value());
  // readdir takes the descriptor over; a duplicate stays for the *at calls.
  Fd tmp(::fcntl(list.get(), F_DUPFD_CLOEXEC, 0));
  if (!tmp.valid()) return R::Fail(errnoText("dup"));
  DIR* d = ::fdopendir(list.get());
  if (d == nullptr) return R::Fail(errnoText("the JVM's /tmp"));
  (void)list.release();  // now the DIR's
  const std::string file = std::to_string(st->nspid);
  std::string why = "no hsperfdata file for uid " + std::to_string(st->euid);
  int found = -1;
  size_t seen = 0;
  while (dirent* e = ::readdir(d)) {
    if (++seen > 200000) break;
    if (std::strncmp(e->d_name, "hsperfdata_", 11) != 0) continue;
    Fd dir(openat2(tmp.get(), e->d_name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC,
                   RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS));
    struct stat ds {};
    if (!dir.valid() || ::fstat(dir.get(), &ds) != 0 || ds.st_uid != st->euid) continue;
    auto fd = openOwnedRegular(dir.get(), file, st->euid);
    if (fd) {
      found = *fd;
      break;
    }
    if (fd.error().find(std::strerror(ENOENT)) == std::string::npos) why = fd.error();
  }
  ::closedir(d);
  if (found < 0) return R::Fail(why);
  return found;
}

Result<int> OpenJvmPerfMap(int64_t pid) {
  auto st = readStatus(procDir("/proc", pid));
  if (!st) return Result<int>::Fail(st.error());
  auto tmp = openJvmTmp(pid, O_PATH);
  if (!tmp) return Result<int>::Fail(tmp.error());
  return openOwnedRegular(tmp->get(), "perf-" + std::to_string(st->nspid) + ".map", st->euid);
}

Result<std::map<int64_t, int64_t>> JvmThreadCpuMs(int64_t pid, const std::string& procRoot) {
  using R = Result<std::map<int64_t, int64_t>>;
  const std::string tasks = procDir(procRoot, pid) + "/task";
  DIR* d = ::opendir(tasks.c_str());
  if (d == nullptr) return R::Fail(errnoText(tasks));
  std::vector<std::string> tids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    if (tids.size() >= 100000) break;
    tids.emplace_back(e->d_name);
  }
  ::closedir(d);
  const long ticks = ::sysconf(_SC_CLK_TCK);
  std::map<int64_t, int64_t> out;
  for (const std::string& tid : tids) {
    auto stat = readProcFile(tasks + "/" + tid + "/stat", 4096);
    if (!stat) continue;
    // The name in parentheses may hold anything; the fields follow its last ')'.
    size_t close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::vector<std::string> f = splitSpaces(stat->substr(close + 1));
    if (f.size() < 13) continue;  // f[0] is the state (field 3); utime, stime are 14, 15
    int64_t t = std::strtoll(f[11].c_str(), nullptr, 10) + std::strtoll(f[12].c_str(), nullptr, 10);
    auto status = readStatus(tasks + "/" + tid);
    int64_t key =
        status && status->nspid > 0 ? status->nspid : std::strtoll(tid.c_str(), nullptr, 10);
    out[key] = ticks > 0 ? t * 1000 / ticks : t * 10;
  }
  return out;
}

}  // namespace vesk::probe
