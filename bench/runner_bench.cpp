// The command runner against a bare posix_spawn + waitpid of the same tool, and the
// Go-executable scan against memmem over the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "base/fs.h"
#include "command/runner.h"
#include "evidence/profilers.h"

// This is the process environment, passed to posix_spawn so the child inherits this process's
// variables.
extern char** environ;

namespace {

using namespace vesk::command;

void BM_RunRC_true(benchmark::State& state) {
  for (auto _ : state) {
    // true exits at once with 0, so each iteration mostly times the runner's start and wait; a
    // nonzero code marks the run as failed.
    RunResult r = RunRC(seconds(5), "true", {});
    if (r.code != 0) state.SkipWithError("true failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_RunRC_true)->UseRealTime();

void BM_PosixSpawnWait_true(benchmark::State& state) {
  // The path is resolved once, outside the loop, because posix_spawn does no PATH search; only
  // spawn and reap are timed.
  const std::string path = lookPath("true");
  char* argv[] = {const_cast<char*>("true"), nullptr};
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("posix_spawn failed");
      // The loop is left right after SkipWithError, so no further iterations run.
      break;
    }
    int status = 0;
    // Reaping each child keeps zombies from piling up across iterations.
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_PosixSpawnWait_true)->UseRealTime();

// 60 MiB of executable-like bytes (this program's image repeated) without the markers.
struct ScanInput {
  std::string path;
  std::string bytes;
  ScanInput() {
    auto self = vesk::base::readFile("/proc/self/exe");
    // If the executable can't be read, 1 MiB of '.' stands in, so the loop below still has bytes
    // to repeat.
    std::string image = self.ok() ? *self : std::string(1 << 20, '.');
    const size_t size = 60u << 20;
    bytes.reserve(size);
    while (bytes.size() < size) bytes.append(image, 0, std::min(image.size(), size - bytes.size()));
    const char* tmp = std::getenv("TMPDIR");
    // The pid in the name keeps concurrent runs from overwriting each other's file.
    path = std::string(tmp && *tmp ? tmp : "/tmp") + "/vesk-bench-scan-" + std::to_string(getpid());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // The temporary file is removed when the static instance is destroyed at exit.
  ~ScanInput() { ::unlink(path.c_str()); }
};

// The function-local static builds the buffer and file on first use, once per process, and all
// four scan cases share them.
ScanInput& scanInput() {
  static ScanInput input;
  return input;
}

void BM_ScanGoMarkers_60MiB(benchmark::State& state) {
  const std::string& path = scanInput().path;
  for (auto _ : state) {
    bool go = vesk::evidence::scanGoMarkers(path);
    // The input should contain no marker, so a hit means the scan stopped early and the timing is
    // not comparable.
    if (go) state.SkipWithError("marker found in the input");
    benchmark::DoNotOptimize(go);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (60 << 20));
}
BENCHMARK(BM_ScanGoMarkers_60MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same markers in the same bytes, already in memory.
void BM_ContainsGoMarkers_60MiB(benchmark::State& state) {
  const std::string& bytes = scanInput().bytes;
  for (auto _ : state) {
    bool go = vesk::evidence::containsGoMarkers(bytes);
    benchmark::DoNotOptimize(go);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (60 << 20));
}
BENCHMARK(BM_ContainsGoMarkers_60MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// The simplest single-read form: the whole file read at once into a buffer that is
// already allocated, then memmem for one marker.
void BM_ReadWholeThenMemmem_60MiB(benchmark::State& state) {
  const std::string& path = scanInput().path;
  // The needle is joined at run time so the whole marker never appears as a literal in this
  // program's image, which the input is copied from.
  const std::string needle = std::string(".gopcln") + "tab";
  // The buffer is allocated once, outside the loop, so allocation is not timed.
  std::string buf(60u << 20, '\0');
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    size_t got = 0;
    // read may return fewer bytes than asked for, so the loop keeps reading until the buffer is
    // full or read returns zero or an error.
    while (got < buf.size()) {
      ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    ::close(fd);
    const void* hit = memmem(buf.data(), got, needle.data(), needle.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (60 << 20));
}
BENCHMARK(BM_ReadWholeThenMemmem_60MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Memmem_60MiB(benchmark::State& state) {
  const std::string& bytes = scanInput().bytes;
  const std::string needle = std::string(".gopcln") + "tab";
  for (auto _ : state) {
    // This is the in-memory search with no I/O, a baseline for the file-reading cases.
    const void* hit = memmem(bytes.data(), bytes.size(), needle.data(), needle.size());
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (60 << 20));
}
BENCHMARK(BM_Memmem_60MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
