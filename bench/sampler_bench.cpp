// One sampler tick against the minimal open/read/close pass over /proc, with a pool
// of idle child processes (Arg = how many) so both see the same process count; the
// tick with the flight recorder on and off, the recorder's own work per tick, and the
// resident memory the recorder adds.
//
//   build/bench/sampler_bench --benchmark_counters_tabular=true
//
// per_proc is the time per listed process; allocs is heap allocations per iteration.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "sampler/recorder.h"
#include "sampler/sampler.h"
#include "sampler/source.h"

// Every heap allocation of the process is counted, so a case can report its own.
namespace {
std::atomic<uint64_t> allocations{0};
}  // namespace

// GCC pairs the free below with the operator new it was inlined next to.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Heap allocations per iteration since start.
void countAllocs(benchmark::State& state, uint64_t start) {
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - start),
                                                benchmark::Counter::kAvgIterations);
}

// Resident memory of this process, KiB.
double residentKB() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024;
}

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

// A tick a whole interval after the listing, so every process has its windows from
// then on (readings closer together are never a process's first value).
void warmUp(vesk::sampler::Sampler& sampler) {
  ::sleep(1);
  sampler.SampleOnce();
}

// One SampleOnce with both hooks set (names come from the caches after the first tick),
// and the flight recorder of 300 s when record.
void sampleOnce(benchmark::State& state, int64_t maxKept, bool record = false) {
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
  if (record)
    sampler.SetRecorder(std::make_shared<vesk::sampler::FlightRecorder>(
        vesk::sampler::FlightRecorder::FramesFor(300, 1)));
  warmUp(sampler);
  const uint64_t allocs = allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(sampler.SampleOnce());
  countAllocs(state, allocs);
  benchmark::DoNotOptimize(sink);
  perProc(state);
  state.counters["kept_fds"] = static_cast<double>(vesk::sampler::KeptDescriptors());
}

void BM_SampleOnce(benchmark::State& state) { sampleOnce(state, -1); }
void BM_SampleOnceNoKeptFds(benchmark::State& state) { sampleOnce(state, 0); }
// Arg 1 = 1: the flight recorder on.
void BM_SampleOnceRecorder(benchmark::State& state) { sampleOnce(state, -1, state.range(1) != 0); }

// The recorder's own share of a tick: top 10 by CPU and by memory out of Arg processes
// in listing order (restored before each iteration), named from the cache, stored.
void BM_RecordTick(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  std::mt19937 rng(7);
  std::vector<vesk::sampler::Measured> listing;
  for (size_t i = 0; i < n; ++i)
    listing.push_back({static_cast<int64_t>(i + 1), (rng() % 1000) / 10.0, rng() % 4000000});
  auto name = [](int64_t pid) { return "proc-" + std::to_string(pid); };
  vesk::sampler::NameCache names(name, name);
  for (const auto& m : listing) names.Track(m.pid);
  vesk::sampler::FlightRecorder rec(vesk::sampler::FlightRecorder::FramesFor(300, 1));
  std::vector<vesk::sampler::Measured> sample = listing;
  double ts = 0;
  for (int i = 0; i < 400; ++i) {  // names cached, ring wrapped
    sample = listing;
    rec.Record(++ts, 10, 1000, sample, names);
  }
  const uint64_t allocs = allocations.load();
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(listing.begin(), listing.end(), sample.begin());
    state.ResumeTiming();
    rec.Record(++ts, 10, 1000, sample, names);
  }
  countAllocs(state, allocs);
}

// Resident memory a warm sampler over Arg 0 real processes grows by while it ticks
// until a 300 s ring has filled, with the flight recorder on (Arg 1 = 1: the ring and
// the per-tick scratch) or off. Run each alone for figures without the other's heap.
void BM_RecorderResident(benchmark::State& state) {
  resizePool(static_cast<size_t>(state.range(0)));
  vesk::sampler::Settings s{1, 3, 101, 101, 101, 101};
  vesk::sampler::Sampler sampler(s, vesk::sampler::NewProcfsSource("/proc"), {});
  warmUp(sampler);
  for (int i = 0; i < 5; ++i) sampler.SampleOnce();
  std::shared_ptr<vesk::sampler::FlightRecorder> rec;
  for (auto _ : state) {
    const double before = residentKB();
    const size_t frames = vesk::sampler::FlightRecorder::FramesFor(300, 1);
    if (state.range(1)) {
      rec = std::make_shared<vesk::sampler::FlightRecorder>(frames);
      sampler.SetRecorder(rec);
    }
    for (size_t i = 0; i < frames + 10; ++i) sampler.SampleOnce();
    state.counters["rss_added_kb"] = residentKB() - before;
  }
  state.counters["ring_kb"] =
      rec ? static_cast<double>(rec->Capacity() * sizeof(vesk::sampler::FlightRecorder::Frame)) /
                1024
          : 0;
  state.counters["procs"] = static_cast<double>(countProcs());
}

}  // namespace

BENCHMARK(BM_MinimalPass)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnce)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnceNoKeptFds)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SampleOnceRecorder)
    ->ArgsProduct({{0, 1000, 2000}, {0, 1}})
    ->ArgNames({"procs", "rec"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecordTick)->Arg(0)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RecorderResident)
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->ArgNames({"procs", "rec"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);
