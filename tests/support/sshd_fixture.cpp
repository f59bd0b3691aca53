/*
 * Runs a private OpenSSH server on loopback for tests, with generated keys and a config in a temp
 * directory, plus ssh wrapper scripts that point a client at it. TestSshd::start checks the tools,
 * makes keys and authorized_keys, wraps sshd in unshare for a private mount namespace when running
 * as root, then tries up to three ports and treats a "Server listening" line in sshd.log as ready.
 * wrapperDir writes a known_hosts, ssh_config and ssh script for each call. Smaller helpers run
 * quiet commands, set an environment variable for a scope, pick a port that was free a moment ago,
 * and listen without ever accepting.
 */
#include "support/sshd_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace vesk::testing {

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

// Walks PATH like a shell, an empty element meaning the current directory; e.g. PATH ":/usr/bin"
// tries "./ssh" then "/usr/bin/ssh". Returns the first executable candidate, or "" when PATH is
// unset or nothing matches.
std::string findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    std::string dir = rest.substr(start, end - start);
    std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

// chmod runs after the stream is closed, so the mode applies even when the file already existed;
// false when the write or the chmod fails.
bool writeText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) return false;
  }
  return ::chmod(path.c_str(), mode) == 0;
}

// Starts argv with stdin from /dev/null and stdout+stderr appended to logPath.
pid_t spawnLogged(const std::vector<std::string>& argv, const std::string& logPath) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // O_APPEND lets repeated starts add to one log instead of truncating it.
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

// SIGTERM, then up to 300 polls at 10 ms (about 3 s) for the exit before SIGKILL and a blocking
// reap.
void stopAndReap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 300; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

// Output is discarded; -1 for empty argv, a failed spawn, a wait error other than EINTR, or death
// by a signal.
int runQuiet(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  pid_t pid = spawnLogged(argv, "/dev/null");
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// error_ is empty when sshd is listening, otherwise it holds the reason start gave.
TestSshd::TestSshd() { error_ = start(); }

TestSshd::~TestSshd() { stopAndReap(pid_); }

// Each check returns its own reason; "" means sshd was seen listening.
std::string TestSshd::start() {
  if (passwd* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
  if (user_.empty()) return "no user name for the current uid";
  realSsh_ = findInPath("ssh");
  if (realSsh_.empty()) return "ssh is not installed";
  if (::access(kSshd, X_OK) != 0) return std::string(kSshd) + " is not installed";
  if (findInPath("ssh-keygen").empty()) return "ssh-keygen is not installed";

  clientKey_ = dir_.file("client_key");
  strangerKey_ = dir_.file("stranger_key");
  // Three ed25519 keys without a passphrase; only client_key goes into authorized_keys, so
  // stranger_key is a key the server refuses until authorize adds it.
  for (const auto& key : {dir_.file("host_key"), clientKey_, strangerKey_}) {
    if (runQuiet({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "vesk-test", "-f", key}) !=
        0) {
      return "ssh-keygen failed";
    }
  }
  if (!writeText(dir_.file("authorized_keys"), readAll(clientKey_ + ".pub"))) {
    return "cannot write authorized_keys";
  }

  // Run as root, sshd gets a mount namespace of its own: there it has its
  // privilege-separation directory even when /run/sshd is missing, and a copy of
  // /etc/passwd that gives the login user a fresh home, so no login script of the
  // real home runs in the test's sessions.
  std::vector<std::string> prefix;
  struct stat st {};
  bool haveRunSshd = ::stat("/run/sshd", &st) == 0 && S_ISDIR(st.st_mode);
  // Taken only as root with unshare available; otherwise the system's /run/sshd must already
  // exist.
  if (::geteuid() == 0 && !findInPath("unshare").empty()) {
    std::string passwd;
    std::string home = dir_.file("home");
    std::filesystem::create_directories(home);
    home_ = home;
    std::istringstream lines(readAll("/etc/passwd"));
    for (std::string line; std::getline(lines, line);) {
      // name:password:uid:gid:gecos:home:shell
      std::vector<std::string> f;
      size_t start = 0;
      // Splits every line on ':'; a line of exactly seven fields naming the current user gets the
      // temp home, and every line is joined back otherwise unchanged.
      for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1) {
        f.push_back(line.substr(start, colon - start));
      }
      f.push_back(line.substr(start));
      if (f.size() == 7 && f[0] == user_) f[5] = home;
      for (size_t i = 0; i < f.size(); ++i) passwd += (i ? ":" : "") + f[i];
      passwd += "\n";
    }
    if (!writeText(dir_.file("passwd"), passwd)) return "cannot write the passwd copy";
    // The sh script takes the passwd copy as $1, mounts a tmpfs over /run only when /run/sshd is
    // missing, bind-mounts the copy over /etc/passwd and execs sshd with the remaining arguments;
    // "vesk-sshd" becomes $0.
    prefix = {"unshare",
              "-m",
              "--propagation",
              "private",
              "sh",
              "-c",
              "set -e; p=$1; shift; if [ ! -d /run/sshd ]; then "
              "mount -t tmpfs -o size=1m,mode=0755 vesk-test-run /run; mkdir -m 0755 /run/sshd; "
              "fi; mount --bind \"$p\" /etc/passwd; exec \"$@\"",
              "vesk-sshd",
              dir_.file("passwd")};
  } else if (!haveRunSshd) {
    return "/run/sshd is missing and no private mount namespace is available to provide it";
  }

  std::string why;
  // Up to three attempts, each on a fresh port, repeated only when the log shows "Address already
  // in use", i.e. the probed port was taken again before sshd bound it.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = closedLoopbackPort();
    std::string p = std::to_string(port_);
    std::string config = dir_.file("sshd_config");
    writeText(config, "ListenAddress 127.0.0.1:" + p + "\nListenAddress 127.0.0.2:" + p +
                          "\nHostKey " + dir_.file("host_key") +
                          "\nPidFile none\nAuthorizedKeysFile " + dir_.file("authorized_keys") +
                          "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                          "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                          "PermitRootLogin prohibit-password\nPrintMotd no\nLogLevel VERBOSE\n");
    std::string logPath = dir_.file("sshd.log");
    // spawnLogged appends, so the log is emptied before each attempt and the ready check sees only
    // this attempt's lines.
    writeText(logPath, "");
    std::vector<std::string> argv = prefix;
    for (const auto& a :
         {std::string(kSshd), std::string("-D"), std::string("-e"), std::string("-f"), config}) {
      argv.push_back(a);
    }
    pid_ = spawnLogged(argv, logPath);
    if (pid_ < 0) return "cannot start sshd";
    std::string ready = "Server listening on 127.0.0.1 port " + p + ".";
    // Waits up to 1000 times 10 ms, about 10 s; an sshd that exits ends the wait early and is
    // marked as already reaped.
    for (int i = 0; i < 1000; ++i) {
      if (log().find(ready) != std::string::npos) return "";
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why = "sshd did not start: " + log();
    stopAndReap(pid_);
    pid_ = -1;
    if (log().find("Address already in use") == std::string::npos) break;
  }
  return why;
}

// Appends the ".pub" of the given private key path, so that key can log in as well.
void TestSshd::authorize(const std::string& privateKey) const {
  std::ofstream(dir_.file("authorized_keys"), std::ios::app) << readAll(privateKey + ".pub");
}

// port 0 means the server's own port; each call gets its own numbered bin, known_hosts and
// ssh_config. known_hosts names both loopback addresses at port_ with the host key, its "
// vesk-test" comment cut off.
std::string TestSshd::wrapperDir(int port) {
  if (port == 0) port = port_;
  std::string n = std::to_string(++wrappers_);
  std::string bin = dir_.file("bin" + n);
  std::filesystem::create_directories(bin);
  std::string p = std::to_string(port_);
  std::string hostKey = readAll(dir_.file("host_key.pub"));
  hostKey = hostKey.substr(0, hostKey.find(" vesk-test"));
  std::string knownHosts = dir_.file("known_hosts" + n);
  writeText(knownHosts, "[127.0.0.1]:" + p + ",[127.0.0.2]:" + p + " " + hostKey + "\n");
  std::string config = dir_.file("ssh_config" + n);
  writeText(config, "Host *\n  Port " + std::to_string(port) + "\n  UserKnownHostsFile " +
                        knownHosts +
                        "\n  GlobalKnownHostsFile /dev/null\n  IdentitiesOnly yes\n"
                        "  IdentityAgent none\n  ConnectTimeout 10\n  LogLevel ERROR\n");
  // The wrapper execs the real ssh with -F and passes every argument on; a PATH starting with the
  // returned directory makes "ssh" resolve to it.
  writeText(bin + "/ssh", "#!/bin/sh\nexec '" + realSsh_ + "' -F '" + config + "' \"$@\"\n", 0755);
  return bin;
}

std::string TestSshd::log() const { return readAll(dir_.file("sshd.log")); }

// Keeps the earlier value, or its absence, for the destructor to restore.
ScopedEnv::ScopedEnv(const std::string& name, const std::string& value) : name_(name) {
  if (const char* old = std::getenv(name.c_str())) {
    had_ = true;
    old_ = old;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// Binds port 0 on loopback so the kernel picks a port, then closes the socket, so the port may be
// taken again before it is used; 0 when bind or getsockname fails.
int closedLoopbackPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Listens with a backlog of 16 but never accepts, so connections complete in the kernel and then
// get no data; port_ keeps its default when bind, listen or getsockname fails.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port_ = ntohs(a.sin_port);
  }
}

// fd_ is negative only when socket() failed.
SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vesk::testing
