// Runs the built vesk binary: command line, start-up failures, logging, shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/fs.h"
#include "command/runner.h"
#include "support/daemon_binary.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// Runs the built vesk binary as a child process and checks its exit status and output.
// Command-line and start-up cases go through run(), which bounds each invocation at 20 seconds and
// captures the combined output. Every bad configuration must end with status 1 and a message at
// the very start of the output, before the log directory is created. The signal test instead forks
// the daemon through RunningDaemon, waits for monitor.log to appear, sends the signal twice, and
// expects exit status 0 with the shutdown line both in the log file and on the console.
struct Exit {
  int status = -1;
  std::string out;  // stdout + stderr
};

// Runs the daemon binary with args for at most 20 seconds and keeps only the exit code and the
// captured output.
Exit run(const command::Args& args) {
  auto r = command::runCore(command::seconds(20), testing::daemonBinary(), args);
  return {r.code, r.output};
}

TEST(Entry, CommandLineOutcomes) {
  testing::TempDir dir;
  std::string missing = dir.file("nope.yaml");
  struct Case {
    command::Args args;
    int status;
    std::string has;
  } cases[] = {
      {{"-h"}, 0, "配置文件路径"},
      {{"-help"}, 0, "-config"},
      {{"--help"}, 0, "配置文件路径"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "flag needs an argument: -config"},
      {{"-config", missing}, 1, "config not found: " + missing + "\n"},
      {{"-config=" + missing}, 1, "config not found: " + missing + "\n"},
      {{"--config", missing}, 1, "config not found: " + missing + "\n"},
  };
  // Help flags give 0, flag parsing errors give 2 and a missing config file gives 1; each case
  // checks the status and one substring of the output.
  for (const auto& c : cases) {
    Exit e = run(c.args);
    EXPECT_EQ(e.status, c.status) << command::joinCmd("vesk", c.args) << "\n" << e.out;
    EXPECT_NE(e.out.find(c.has), std::string::npos) << e.out;
  }
  EXPECT_NE(run({"-bogus"}).out.find("配置文件路径"), std::string::npos);  // usage follows
}

TEST(Entry, BadConfigurationAndLogDirectoryFailAtStartWithoutWriting) {
  testing::TempDir dir;
  std::string logDir = dir.file("log");
  std::string badType =
      dir.write("bad.yaml", "paths: {log_dir: " + logDir + "}\nsampling:\n  interval_sec: fast\n");
  Exit e = run({"-config", badType});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out.rfind("load config failed: 解析配置失败: ", 0), 0u) << e.out;
  // The configuration is parsed before logging starts, so a type error must leave no log directory
  // behind.
  EXPECT_FALSE(base::pathExists(logDir));

  std::string blocker = dir.write("blocker", "x");
  // blocker is a regular file, so the directory blocker/sub cannot be created and logging
  // initialisation fails.
  std::string badDir = dir.write("baddir.yaml", "paths: {log_dir: " + blocker + "/sub}\n");
  e = run({"-config", badDir});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out.rfind("init logging failed: ", 0), 0u) << e.out;

  std::string unreadable = dir.file("unreadable.yaml");
  ASSERT_TRUE(base::mkdirAll(unreadable).ok());  // examinable, but not a readable file
  e = run({"-config", unreadable});
  EXPECT_EQ(e.status, 1);
  EXPECT_EQ(e.out.rfind("load config failed: 读取配置失败: ", 0), 0u) << e.out;
}

// Hostile values end start-up with status 1 and the key, never with an abort that a
// supervisor restarts.
TEST(Entry, HostileConfigurationsEndStartUpWithStatusOne) {
  testing::TempDir dir;
  std::string logDir = dir.file("log");
  std::string big;
  while (big.size() < (2u << 20)) big += "# filler filler filler filler filler filler filler\n";
  struct {
    std::string name, yaml, has;
  } cases[] = {
      {"window.yaml", "sampling: {window_sec: 99999999999}\n",
       "load config failed: invalid config: sampling.window_sec is 99999999999"},
      {"timeout.yaml", "collection: {total_timeout_sec: 9223372036854775807}\n",
       "load config failed: invalid config: collection.total_timeout_sec is"},
      {"user.yaml", "aggregate: {enabled: true, central_host: h, central_user: -oProxyCommand=x}\n",
       "load config failed: invalid config: aggregate.central_user must not start with '-'"},
      {"big.yaml", big, "load config failed: 读取配置失败: "},
  };
  for (const auto& c : cases) {
    std::string path = dir.write(c.name, "paths: {log_dir: " + logDir + "}\n" + c.yaml);
    Exit e = run({"-config", path});
    EXPECT_EQ(e.status, 1) << c.name << "\n" << e.out;
    // rfind(c.has, 0) == 0 means the output begins with the expected message.
    EXPECT_EQ(e.out.rfind(c.has, 0), 0u) << c.name << "\n" << e.out;
  }
  // None of the four rejected configurations may create the log directory.
  EXPECT_FALSE(base::pathExists(logDir));
}

class RunningDaemon {
 public:
  explicit RunningDaemon(const std::string& config, const std::string& outPath) {
    // In the child, stdout and stderr go to outPath before exec, and 127 is the exit status if
    // exec fails. A failed fork leaves pid_ at -1, which the destructor skips.
    pid_ = fork();
    if (pid_ == 0) {
      int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, 1);
      dup2(fd, 2);
      execl(testing::daemonBinary().c_str(), "vesk", "-config", config.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~RunningDaemon() {
    // Kills and reaps the child only if waitExit has not already reaped it, so a failed
    // expectation cannot leave a daemon running.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void signal(int sig) { kill(pid_, sig); }
  // The exit status, or -1 when it did not exit within the time.
  int waitExit(std::chrono::seconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        // A normal exit gives its code; death by a signal gives 128 plus the signal number, e.g.
        // 143 for SIGTERM, which never equals 0.
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is left unreaped here, so the destructor will SIGKILL it.
    return -1;
  }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
};

TEST(Entry, LogsToFileAndConsoleAndStopsOnSignal) {
  // Each signal gets a fresh directory and daemon, so the log checks see only that run.
  for (int sig : {SIGTERM, SIGINT}) {
    testing::TempDir dir;
    std::string logDir = dir.file("log");
    // Thresholds out of reach: nothing but the loop runs.
    std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                                 "}\nthresholds:\n  system: {cpu_percent: 101, "
                                                 "mem_percent: 101}\n  process: {cpu_percent: "
                                                 "101, mem_percent: 101}\n");
    std::string out = dir.file("out.txt");
    RunningDaemon d(cfg, out);
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The log file appearing shows that start-up has reached logging; the wait is bounded at 10
    // seconds.
    while (!base::pathExists(logDir + "/monitor.log") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // signal watcher started
    d.signal(sig);
    d.signal(sig);  // a second signal changes nothing
    EXPECT_EQ(d.waitExit(std::chrono::seconds(20)), 0) << testing::readAll(out);
    std::string log = testing::readAll(logDir + "/monitor.log");
    // The log file line carries a two-space indent and the [I] level tag, while the console check
    // only looks for the message text.
    EXPECT_NE(log.find("  [I]  signal received, shutting down\n"), std::string::npos) << log;
    EXPECT_NE(testing::readAll(out).find("signal received, shutting down"), std::string::npos);
  }
}

}  // namespace
}  // namespace vesk
