/*
 * RunProbe starts the probe executable with /dev/null as stdin and stderr, a pipe as stdout, an
 * empty environment and its own process group. It reads the pipe until end of file, the deadline
 * or the size cap, then kills the whole group and reaps the tracer. Only then does it split the
 * bytes into frames, keeping the first decodable kResult and the kEnd reason. Its ended text goes
 * by priority: deadline, size, the probe's own reason, a killing signal, an exit status.
 */
#include "probewire/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace vesk::probewire {

namespace {

using Clock = std::chrono::steady_clock;

// One byte of buf is held back because readlink does not add a terminator. "/opt/x/vesk" gives
// "/opt/x"; a failed readlink or a path without a slash gives ".".
std::string dirOfSelf() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return ".";
  std::string p(buf, static_cast<size_t>(n));
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "." : p.substr(0, slash);
}

std::string signalName(int sig) {
  // sigdescr_np gives null for a number it has no description for, and the text is then just
  // "signal N".
  const char* d = ::sigdescr_np(sig);
  return "signal " + std::to_string(sig) + (d != nullptr ? std::string(" (") + d + ")" : "");
}

}  // namespace

std::string probePath() {
  const char* env = std::getenv(kProbePathVar);
  // A set but empty VESK_PROBE counts as unset.
  if (env != nullptr && *env != '\0') return env;
  return dirOfSelf() + "/vesk-probe";
}

ProbeRun RunProbe(const std::vector<std::string>& args, std::chrono::milliseconds deadline) {
  ProbeRun run;
  const std::string path = probePath();
  int out[2];
  // Both ends are close-on-exec, so the child keeps only the copy made on fd 1, and any other
  // spawn in the daemon inherits neither end.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    run.ended = std::string("probe ended: not started: pipe: ") + std::strerror(errno);
    return run;
  }
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // dup2 gives fd 1 without close-on-exec, so the write end survives exec as stdout while out[1]
  // itself closes.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Its own process group, so that the deadline ends the tracer and the probe
  // together; not its own session, so that it can never acquire a terminal.
  posix_spawnattr_setpgroup(&attr, 0);
  // An empty mask and default handlers for every signal keep anything the daemon blocks or ignores
  // from carrying over into the tracer.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The child gets no environment variables at all.
  char* envp[] = {nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    run.ended = "probe ended: not started: " + path + ": " + std::strerror(rc);
    return run;
  }

  std::string bytes;
  bool timedOut = false, tooLarge = false;
  const Clock::time_point end = Clock::now() + deadline;
  char buf[65536];
  for (;;) {
    // The time left is recomputed on every pass, so EINTR retries and silent wakeups cannot
    // stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd p{out[0], POLLIN, 0};
    // The timeout is capped to what poll's int argument can hold.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;  // the loop's deadline check ends a silent probe
    ssize_t r = ::read(out[0], buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    // End of file (0) means every writer closed stdout; a read error also ends the loop.
    if (r <= 0) break;
    // A chunk that would pass kMaxResultBytes is dropped whole and reading stops, so bytes never
    // exceeds the cap.
    if (bytes.size() + static_cast<size_t>(r) > kMaxResultBytes) {
      tooLarge = true;
      break;
    }
    bytes.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  // The process group outlives the tracer only when something of it is left: it
  // is ended in every case, so that no probe reads on after its deadline.
  (void)::kill(-pid, SIGKILL);
  int status = 0;
  // The wait is retried on EINTR; status feeds the signal and exit texts below.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }

  bool cut = false;
  std::string endReason;
  bool sawEnd = false;
  for (Frame& f : splitFrames(bytes, &cut)) {
    // A later kResult is used only while fields are still empty, so one that fails to decode does
    // not block the next.
    if (f.type == Type::kResult && run.fields.empty()) {
      if (Result<Fields> fields = decodeFields(f.payload); fields.ok()) run.fields = *fields;
    } else if (f.type == Type::kEnd) {
      sawEnd = true;
      // The last kEnd wins, and its reason is capped at 1024 bytes.
      endReason = f.payload.substr(0, 1024);
    }
  }
  if (timedOut) {
    run.ended = "probe ended: deadline of " +
                std::to_string(std::chrono::duration_cast<std::chrono::seconds>(deadline).count()) +
                "s passed";
  } else if (tooLarge) {
    run.ended = "probe ended: result larger than " + std::to_string(kMaxResultBytes >> 20) + " MiB";
  } else if (sawEnd) {
    // An empty kEnd reason means the probe finished, and ended stays "".
    if (!endReason.empty()) run.ended = "probe ended: " + endReason;
  } else if (WIFSIGNALED(status)) {
    run.ended = "probe ended: tracer killed by " + signalName(WTERMSIG(status));
  } else {
    // -1 stands for a status that is neither a normal exit nor a signal.
    run.ended = "probe ended: tracer exited with status " +
                std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + " without a result";
  }
  return run;
}

}  // namespace vesk::probewire
