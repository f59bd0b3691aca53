// Runs the built vesk with a low process CPU threshold next to a process that burns
// CPU, and looks for the incident that names it first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "model/model.h"
#include "support/daemon_binary.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// A child process: the daemon with stdout/stderr to a file, or a CPU burner.
class Child {
 public:
  static Child daemon(const std::string& config, const std::string& outPath) {
    Child c;
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(testing::daemonBinary().c_str(), "vesk", "-config", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return c;
  }
  // Four spinning threads: on a shared machine it outruns any single-threaded process.
  static Child burner() {
    Child c;
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, "vesk-burner");
      auto spin = [] {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      };
      for (int i = 0; i < 3; ++i) std::thread(spin).detach();
      spin();
    }
    return c;
  }
  Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit in time.
  int waitExit(std::chrono::seconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The record of an incident whose first suspect is pid, if there is one yet.
std::optional<model::IncidentMeta> incidentOf(const std::string& incidents, int64_t pid) {
  auto names = base::listDir(incidents);
  if (!names) return std::nullopt;
  for (const auto& name : names.value()) {
    auto text = base::readFile(incidents + "/" + name + "/meta.jsonl");
    if (!text) continue;
    auto meta = model::ParseIncidentMeta(text.value());
    if (meta && !meta->SuspectPIDs.empty() && meta->SuspectPIDs.front() == pid) return meta.value();
  }
  return std::nullopt;
}

TEST(IncidentCapture, BusyProcessIsTheFirstSuspect) {
  testing::TempDir dir;
  const std::string logDir = dir.file("log");
  // Started before the daemon so that its first listing already holds the burner; a
  // short cooldown so that another busy process on this machine cannot hold the
  // process_cpu kind for long.
  Child burner = Child::burner();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                                     "}\n"
                                                     "sampling: {interval_sec: 1, window_sec: 2}\n"
                                                     "cooldown_sec: 1\n"
                                                     "collection: {total_timeout_sec: 3}\n"
                                                     "thresholds:\n"
                                                     "  system: {cpu_percent: 101, mem_percent: "
                                                     "101}\n"
                                                     "  process: {cpu_percent: 10, mem_percent: "
                                                     "101}\n");
  Child d = Child::daemon(cfg, dir.file("out.txt"));

  std::optional<model::IncidentMeta> meta;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!meta && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    meta = incidentOf(logDir + "/incidents", burner.pid());
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(60)), 0) << testing::readAll(dir.file("out.txt"));

  ASSERT_TRUE(meta) << "no incident names pid " << burner.pid() << " first\n"
                    << testing::readAll(logDir + "/monitor.log");
  EXPECT_EQ(meta->Kind, "process_cpu");
  EXPECT_TRUE(meta->Status == "started" || meta->Status == "completed") << meta->Status;
  const auto& m = meta->SuspectMetrics.at(std::to_string(burner.pid()));
  EXPECT_GE(m.CPU, 10);
  EXPECT_GT(m.RawCPU, m.CPU - 1e-9);
  EXPECT_FALSE(meta->Hostname.empty());
  std::string log = testing::readAll(logDir + "/monitor.log");
  EXPECT_NE(
      log.find("pid=" + std::to_string(burner.pid()) + " service=vesk-burner TRIGGER process_cpu"),
      std::string::npos)
      << log;
}

}  // namespace
}  // namespace vesk
