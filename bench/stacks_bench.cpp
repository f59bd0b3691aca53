// The cost of the daemon's own stack samples: one capture of 1 or 3 seconds (3 is
// collection.perf_record_duration's default) at the default rate, of a program with
// 1 or 8 spinning threads, built here with cc. Args: threads, seconds.
//
//   build/bench/stacks_bench --benchmark_counters_tabular=true
//
// Counters per second of sampling: stacks taken, cpu_ms of the sampling thread and
// of vesk-probe (tracer and probe, the start of both included), stop_ms (time the
// target's threads were stopped in total); and stop_per_stack_ms, max_stop_ms (the
// longest single stop). BM_SamplePyStacks: the CPU time of one second of Python
// stack reads.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "evidence/pystacks.h"
#include "evidence/stacks.h"

namespace {

const char* kSource = R"(#include <pthread.h>
#include <stdlib.h>
volatile unsigned long counter;
__attribute__((noinline)) void *vesk_bench_spin(void *arg) {
  (void)arg;
  for (;;) counter++;
  return 0;
}
int main(int argc, char **argv) {
  int n = atoi(argv[1]);
  pthread_t t;
  for (int i = 1; i < n; i++) pthread_create(&t, 0, vesk_bench_spin, 0);
  vesk_bench_spin(0);
  return 0;
}
)";

std::string buildSpinner() {
  static std::string bin;
  if (!bin.empty()) return bin;
  char tmpl[] = "/tmp/vesk-stacks-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "";
  const std::string dir = tmpl;
  std::ofstream(dir + "/spin.c") << kSource;
  const std::string cmd = "cc -O0 -pthread -o " + dir + "/spin " + dir + "/spin.c";
  if (std::system(cmd.c_str()) != 0) return "";
  bin = dir + "/spin";
  return bin;
}

double ms(const struct rusage& ru) {
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

// The CPU time of this thread and of the children it has reaped (vesk-probe's
// tracer, and through it the probe), which do the sampling's work.
double threadCpuMs() {
  struct rusage self {
  }, children{};
  ::getrusage(RUSAGE_THREAD, &self);
  ::getrusage(RUSAGE_CHILDREN, &children);
  return ms(self) + ms(children);
}

void BM_SampleStacks(benchmark::State& state) {
  const std::string bin = buildSpinner();
  if (bin.empty()) {
    state.SkipWithError("cc failed");
    return;
  }
  const std::string threads = std::to_string(state.range(0));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(bin.c_str(), bin.c_str(), threads.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(200 * 1000);
  vesk::evidence::StackSampleOptions options;
  options.seconds = static_cast<double>(state.range(1));
  double stacks = 0, cpu = 0, stop = 0, maxStop = 0;
  for (auto _ : state) {
    const double before = threadCpuMs();
    auto r = vesk::evidence::SampleStacks(pid, options);
    cpu += threadCpuMs() - before;
    if (!r.ok()) {
      state.SkipWithError(r.error().c_str());
      break;
    }
    stacks += static_cast<double>(r->stats.samples);
    stop += r->stats.totalStopMs;
    maxStop = std::max(maxStop, r->stats.maxStopMs);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  const double n = static_cast<double>(state.iterations()) * options.seconds;
  state.counters["stacks"] = stacks / n;
  state.counters["cpu_ms"] = cpu / n;
  state.counters["stop_ms"] = stop / n;
  state.counters["stop_per_stack_ms"] = stacks > 0 ? stop / stacks : 0;
  state.counters["max_stop_ms"] = maxStop;
}
BENCHMARK(BM_SampleStacks)
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 3})
    ->Args({8, 3})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// One second of Python stacks read from the memory of Debian's python3 (100 reads;
// the target is never stopped). cpu_ms is the reading thread's CPU time.
void BM_SamplePyStacks(benchmark::State& state) {
  char tmpl[] = "/tmp/vesk-pystacks-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  const std::string dir = tmpl;
  std::ofstream(dir + "/hot.py") << "def hot():\n    while True:\n        pass\nhot()\n";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/bin/python3", "python3", (dir + "/hot.py").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::usleep(300 * 1000);
  double cpu = 0;
  for (auto _ : state) {
    const double before = threadCpuMs();
    std::string why;
    if (!vesk::evidence::SamplePyStacks(dir, pid, 1, &why)) {
      state.SkipWithError(why.c_str());
      break;
    }
    cpu += threadCpuMs() - before;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  state.counters["cpu_ms"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_SamplePyStacks)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
