// Cost of one metrics collection on this machine, against a minimal pass that only
// reads the same files into memory, with and without 1,000 extra idle processes.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "logging/logging.h"
#include "metrics/collector.h"

namespace {

std::string slurp(const char* path) {
  std::string out;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16384];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// The least any collector must do: the ten system files, statfs of each reported
// mount point and every /proc/<pid>/stat, read into memory and thrown away.
size_t minimalPass(const std::vector<std::string>& mounts) {
  static const char* kFiles[] = {"/proc/stat",      "/proc/meminfo",        "/proc/vmstat",
                                 "/proc/diskstats", "/proc/net/dev",        "/proc/loadavg",
                                 "/proc/uptime",    "/proc/sys/fs/file-nr", "/proc/net/tcp",
                                 "/proc/net/tcp6"};
  size_t bytes = 0;
  for (const char* f : kFiles) bytes += slurp(f).size();
  slurp("/proc/mounts");
  for (const auto& m : mounts) {
    struct statfs st {};
    if (::statfs(m.c_str(), &st) == 0) bytes += st.f_bsize != 0;
  }
  DIR* dir = ::opendir("/proc");
  std::string path;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    path = "/proc/";
    path += e->d_name;
    path += "/stat";
    bytes += slurp(path.c_str()).size();
  }
  ::closedir(dir);
  return bytes;
}

std::vector<std::string> reportedMounts() {
  vesk::metrics::Collector c(1);
  std::vector<std::string> out;
  for (const auto& d : c.Collect()->Disks) out.push_back(d.Mount);
  return out;
}

// 1,000 sleeping children for the lifetime of the object; they die with us.
class IdleProcesses {
 public:
  explicit IdleProcesses(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;) ::pause();
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~IdleProcesses() {
    for (pid_t p : pids_) ::kill(p, SIGKILL);
    for (pid_t p : pids_) ::waitpid(p, nullptr, 0);
  }
  size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

// The extra processes exist while the with_1000_idle cases run (they are
// registered after the others) and are reaped when the first case without runs.
void extraProcesses(bool wanted) {
  static std::unique_ptr<IdleProcesses> idle;
  if (wanted && !idle) idle = std::make_unique<IdleProcesses>(1000);
  if (!wanted) idle.reset();
}

void BM_Collect(benchmark::State& state, bool withIdle) {
  extraProcesses(withIdle);
  vesk::metrics::Collector c(360);
  c.Collect();
  int64_t procs = 0;
  for (auto _ : state) procs = c.Collect()->Procs.Total;
  state.counters["procs"] = static_cast<double>(procs);
}

void BM_MinimalPass(benchmark::State& state, bool withIdle) {
  extraProcesses(withIdle);
  auto mounts = reportedMounts();
  for (auto _ : state) benchmark::DoNotOptimize(minimalPass(mounts));
}

void BM_SnapshotJSON(benchmark::State& state) {
  extraProcesses(false);
  vesk::metrics::Collector c(1);
  c.Collect();
  auto s = c.Collect();
  for (auto _ : state) benchmark::DoNotOptimize(vesk::metrics::ToJSON(*s));
}

}  // namespace

BENCHMARK_CAPTURE(BM_Collect, this_machine, false)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_MinimalPass, this_machine, false)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_Collect, with_1000_idle, true)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BM_MinimalPass, with_1000_idle, true)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BM_SnapshotJSON);
