// One sampler tick against the minimal open/read/close pass over /proc, with a pool
// of idle child processes (Arg = how many) so both see the same process count.
//
//   build/bench/sampler_bench --benchmark_counters_tabular=true
//
// per_proc is the time per listed process.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "sampler/sampler.h"
#include "sampler/source.h"

namespace {

std::vector<pid_t> pool;

void resizePool(size_t n) {
  while (pool.size() > n) {
    ::kill(pool.back(), SIGKILL);
    ::waitpid(pool.back(), nullptr, 0);
    pool.pop_back();
  }
  pid_t parent = ::getpid();
  while (pool.size() < n) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(0);
      for (;;) ::pause();
    }
    if (pid < 0) break;
    pool.push_back(pid);
  }
}

struct PoolReaper {
  ~PoolReaper() { resizePool(0); }
} reaper;

size_t countProcs() {
  size_t n = 0;
  DIR* d = ::opendir("/proc");
  while (dirent* e = ::readdir(d)) n += e->d_name[0] >= '1' && e->d_name[0] <= '9';
  ::closedir(d);
  return n;
}

void readOnce(const std::string& path) {
  char buf[2048];
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  benchmark::DoNotOptimize(::read(fd, buf, sizeof buf));
  ::close(fd);
}

void perProc(benchmark::State& state) {
  state.counters["procs"] = static_cast<double>(countProcs());
  state.counters["per_proc"] = benchmark::Counter(
      static_cast<double>(countProcs()),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// List /proc, open, read and close each process's stat and statm.
void BM_MinimalPass(benchmark::State& state) {
  resizePool(static_cast<size_t>(state.range(0)));
  std::string path;
  for (auto _ : state) {
    DIR* d = ::opendir("/proc");
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      path = std::string("/proc/") + e->d_name + "/stat";
      readOnce(path);
      path += 'm';
      readOnce(path);
    }
    ::closedir(d);
  }
  perProc(state);
}

// One SampleOnce with both hooks set (names come from the caches after the first tick).
void sampleOnce(benchmark::State& state, int64_t maxKept) {
  resizePool(static_cast<size_t>(state.range(0)));
  vesk::sampler::Settings s{1, 3, 101, 101, 101, 101};
  double sink = 0;
  vesk::sampler::Hooks hooks;
  hooks.sys = [&](double, double cpu, double) { sink += cpu; };
  hooks.proc = [&](int64_t, const std::string&, const std::string&, double cpu, double, double) {
    sink += cpu;
  };
  vesk::sampler::Sampler sampler(s, vesk::sampler::NewProcfsSource("/proc", {nullptr, maxKept}),
                                 std::move(hooks));
  sampler.SampleOnce();
  for (auto _ : state) benchmark::DoNotOptimize(sampler.SampleOnce());
  benchmark::DoNotOptimize(sink);
  perProc(state);
  state.counters["kept_fds"] = static_cast<double>(vesk::sampler::KeptDescriptors());
}

void BM_SampleOnce(benchmark::State& state) { sampleOnce(state, -1); }
void BM_SampleOnceNoKeptFds(benchmark::State& state) { sampleOnce(state, 0); }

}  // namespace

BENCHMARK(BM_MinimalPass)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnce)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnceNoKeptFds)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
