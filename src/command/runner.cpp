/*
 * Starts tools without a shell and collects their output under a deadline. lookPath resolves a
 * name through toolPath(). runCore spawns the tool in its own process group with one pipe for
 * stdout and stderr, reads until end of file or the deadline, then reaps it, killing the group
 * once the deadline passes. resultOf maps a CmdResult onto the RunResult codes and bracketed lines
 * that RunRC, RunToFile, RunOut and RunBash return.
 */
#include "command/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"

namespace vesk::command {

namespace {

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

using Steady = std::chrono::steady_clock;

int remainingMs(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
  if (left.count() <= 0) return 0;
  // poll takes an int timeout, so the wait is capped at 1000000 ms; a passed deadline gives 0,
  // which the callers treat as the signal to kill.
  return static_cast<int>(std::min<int64_t>(left.count(), 1000000));
}

}  // namespace

std::string toolPath() {
  const char* p = std::getenv(kToolPathVar);
  return p && *p ? std::string(p) : std::string(kToolPath);
}

std::vector<std::string> childEnvironment() {
  std::string home = "/";
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // Only an absolute home directory is used. A failed lookup, a missing entry or a relative pw_dir
  // all leave "/".
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    home = found->pw_dir;
  std::vector<std::string> env{"PATH=" + toolPath(), "LANG=C.UTF-8", "HOME=" + home, "TERM=dumb"};
  if (const char* tz = std::getenv("TZ")) env.push_back(std::string("TZ=") + tz);
  return env;
}

std::string lookPath(const std::string& name) {
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return isExecutableFile(name) ? name : "";
  for (const auto& dir : base::split(toolPath(), ":")) {
    // An empty element of the search path means the current directory, as in a shell PATH:
    // "/usr/bin::/bin" tries "./name" second.
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

bool look(const std::string& name) { return !lookPath(name).empty(); }

std::string joinCmd(const std::string& name, const Args& args) {
  std::string out = name;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

namespace {
// Writes all of data, retrying short writes. Reports false once the file refuses.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

CmdResult runCore(Millis timeout, const std::string& name, const Args& args, int outFd) {
  CmdResult r;
  auto deadline = Steady::now() + timeout;
  std::string path = lookPath(name);
  if (path.empty()) {
    r.code = -2;
    r.error = "exec: \"" + name + "\": executable file not found in $PATH";
    return r;
  }

  int fds[2];
  // O_CLOEXEC keeps both ends out of other children spawned at the same time. The dup2 actions
  // below give this child its own copies on 1 and 2, which dup2 leaves open across exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.code = -2;
    r.error = std::string("pipe: ") + std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no blocked signals and with SIGPIPE, SIGINT and SIGTERM at their default
  // action, whatever the daemon set. Process group 0 makes it lead a new group, so that kill(-pid)
  // also reaches what it starts.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(name.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env = childEnvironment();
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    r.code = -2;
    r.error = "fork/exec " + path + ": " + std::strerror(rc);
    return r;
  }

  bool killed = false;
  // Kills the group and the child itself. killed makes this happen only once and switches the
  // reaping loop below to a blocking wait.
  auto killGroup = [&] {
    if (!killed) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      killed = true;
    }
  };

  char buf[65536];
  bool eof = false;
  bool sinkFailed = false;
  while (!eof) {
    int wait = remainingMs(deadline);
    if (wait == 0) {
      killGroup();
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, wait);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // poll timed out with no data; the next round finds remainingMs at 0 and kills.
    if (n == 0) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (got == 0) {
      eof = true;
      break;
    }
    if (outFd < 0) {
      r.output.append(buf, static_cast<size_t>(got));
    } else if (!sinkFailed && !writeAll(outFd, buf, static_cast<size_t>(got))) {
      sinkFailed = true;  // go on draining the pipe so that the tool is not blocked
    }
  }
  ::close(fds[0]);

  // The output is closed; the tool may still run. Reap it, killing at the deadline.
  int status = 0;
  int sleepMs = 1;
  while (true) {
    // Without a kill the wait polls with WNOHANG and a back-off of 1, 2, 4 … up to 50 ms, so the
    // deadline is still enforced for a tool that closed its output but keeps running.
    pid_t w = ::waitpid(pid, &status, killed ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      status = -1;
      break;
    }
    if (w == 0) {
      if (remainingMs(deadline) == 0) {
        killGroup();
        continue;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
      sleepMs = std::min(sleepMs * 2, 50);
    }
  }
  // Descendants that kept running after the child itself was reaped are killed as well.
  if (killed) ::kill(-pid, SIGKILL);  // whatever of the group is left

  // Passing the deadline counts as a timeout even when the child exited on its own in the
  // meantime, and any output already read is dropped from the result.
  if (killed || Steady::now() >= deadline) {
    r.code = -1;
    r.timedOut = true;
    return r;
  }
  if (status == -1) {
    r.code = -2;
    r.error = std::string("wait: ") + std::strerror(errno);
  } else if (WIFEXITED(status)) {
    r.code = WEXITSTATUS(status);
  } else {
    // Ended by a signal: code -1, but timedOut stays false, so resultOf passes the output through.
    r.code = -1;
  }
  return r;
}

namespace {
RunResult unavailable(const std::string& name) {
  // 127 matches the status a shell uses for a command it cannot find.
  return {127, base::sprintf("[unavailable] %s not installed\n", name)};
}

RunResult resultOf(CmdResult r, Millis timeout, const std::string& name, const Args& args) {
  if (r.timedOut) {
    int64_t secs = timeout.count() / 1000;
    // The seconds are truncated: a 1500 ms timeout is reported as "[timeout 1s]".
    return {-1, base::sprintf("[timeout %ds] %s\n", secs, joinCmd(name, args))};
  }
  if (r.error.empty()) return {r.code, std::move(r.output)};
  return {-2, base::sprintf("[error] %s: %s\n", joinCmd(name, args), r.error)};
}
}  // namespace

RunResult RunRC(Millis timeout, const std::string& name, const Args& args) {
  // look() runs first so that a missing tool gives the "[unavailable]" line instead of runCore's
  // start error.
  if (!look(name)) return unavailable(name);
  return resultOf(runCore(timeout, name, args), timeout, name, args);
}

RunResult RunToFile(Millis timeout, const std::string& name, const Args& args,
                    const std::string& path) {
  RunResult r;
  if (!look(name)) {
    r = unavailable(name);
  } else {
    Result<base::UniqueFd> fd = base::openForWrite(path, base::kPrivateFile);
    if (!fd) return {-2, base::sprintf("[error] %s: %s\n", joinCmd(name, args), fd.error())};
    r = resultOf(runCore(timeout, name, args, fd->get()), timeout, name, args);
    // On a normal run the output is already in the file and the text is empty; only a bracketed
    // line falls through and replaces the file's content.
    if (r.text.empty()) return r;
  }
  (void)base::writeFileWhole(path, r.text);  // the text is returned as well
  return r;
}

std::string RunOut(Millis timeout, const std::string& name, const Args& args) {
  return RunRC(timeout, name, args).text;
}

std::string RunBash(Millis timeout, const std::string& commandLine) {
  return RunOut(timeout, "bash", {"--noprofile", "--norc", "-c", commandLine});
}

}  // namespace vesk::command
