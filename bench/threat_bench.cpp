// Signature matching throughput and the cost of one whole scan of this machine.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "config/config.h"
#include "threat/scanner.h"
#include "threat/sig_db.h"

namespace {

using vesk::threat::Segment;

constexpr size_t kBuffer = 50u << 20;  // 50 MiB
constexpr int kPatterns = 100;

const std::string& buffer() {
  static const std::string buf = [] {
    std::mt19937_64 rng(1);
    std::string b(kBuffer, '\0');
    for (size_t i = 0; i + 8 <= b.size(); i += 8) {
      uint64_t v = rng();
      memcpy(&b[i], &v, 8);
    }
    return b;
  }();
  return buf;
}

// 100 ndb lines "name:0:*:<6 bytes>??<2 bytes>*<4 bytes>", absent from the buffer.
std::string ndbText() {
  std::mt19937 rng(2);
  auto hex = [&](int n) {
    std::string s;
    char tmp[3];
    for (int i = 0; i < n; ++i) {
      std::snprintf(tmp, sizeof tmp, "%02x", static_cast<unsigned>(rng() & 0xff));
      s += tmp;
    }
    return s;
  };
  std::string out;
  for (int i = 0; i < kPatterns; ++i) {
    out += "Bench." + std::to_string(i) + ":0:*:" + hex(6) + "??" + hex(2) + "*" + hex(4) + "\n";
  }
  return out;
}

struct BenchDB {
  std::string dir;
  vesk::threat::SigDB* db = nullptr;
  BenchDB() {
    char tmpl[] = "/tmp/vesk-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::ofstream(dir + "/bench.ndb") << ndbText();
    db = new vesk::threat::SigDB(dir);
    (void)db->Load();
  }
  ~BenchDB() {
    delete db;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

BenchDB& benchDB() {
  static BenchDB b;
  return b;
}

// ScanBytes with 100 patterns over 50 MiB (no match: every pattern runs to the end).
void BM_ScanBytes100Patterns(benchmark::State& state) {
  const std::string& buf = buffer();
  auto& b = benchDB();
  for (auto _ : state) {
    auto m = b.db->ScanBytes(buf);
    benchmark::DoNotOptimize(m);
    if (m.found) state.SkipWithError("unexpected match");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_ScanBytes100Patterns)->Unit(benchmark::kMillisecond);

// The plain forward scan (every position, every byte compared) for the same
// patterns: the floor the anchored search is measured against.
size_t naiveIndex(std::string_view data, size_t from, const Segment& seg) {
  for (size_t p = from; p + seg.b.size() <= data.size(); ++p) {
    size_t i = 0;
    while (i < seg.b.size() && (seg.mask[i] || static_cast<uint8_t>(data[p + i]) == seg.b[i])) ++i;
    if (i == seg.b.size()) return p;
  }
  return std::string_view::npos;
}

void BM_PlainForwardScan100Patterns(benchmark::State& state) {
  const std::string& buf = buffer();
  std::vector<std::vector<Segment>> pats;
  std::string text = ndbText();
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (auto p = vesk::threat::parseNdbLine(text.substr(start, nl - start)))
      pats.push_back(p->segs);
    start = nl + 1;
  }
  for (auto _ : state) {
    int found = 0;
    for (const auto& segs : pats) {
      size_t pos = 0;
      bool ok = true;
      for (const auto& s : segs) {
        size_t at = naiveIndex(buf, pos, s);
        if (at == std::string_view::npos) {
          ok = false;
          break;
        }
        pos = at + s.b.size();
      }
      found += ok;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_PlainForwardScan100Patterns)->Unit(benchmark::kMillisecond)->Iterations(1);

// Costly patterns that still pass the load check, over 20 MB of one byte where the
// anchor hits at every position. Arg 0: four fixed bytes, 2,000 wildcards and one
// fixed byte (each hit checks one byte); arg 1: four fixed bytes and 1,000 more
// wildcard-separated ones that all match but the last (each hit checks 1,000
// bytes; the per-file time budget ends the match). Reports whether it timed out.
void BM_CostliestAllowedPattern20MB(benchmark::State& state) {
  const std::string data(20u << 20, 'A');
  std::string hex = "41414141";
  for (int i = 0; i < (state.range(0) == 0 ? 2000 : 1000); ++i)
    hex += state.range(0) == 0 ? "??" : "??41";
  hex += "42";
  char tmpl[] = "/tmp/vesk-bench-weak-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/weak.ndb") << "Weak:0:*:" << hex << "\n";
  vesk::threat::SigDB db(dir);
  (void)db.Load();
  if (db.Counts().Patterns != 1) state.SkipWithError("pattern refused");
  bool timedOut = false;
  for (auto _ : state) {
    auto m = db.ScanBytes(data);
    timedOut = m.timedOut;
    benchmark::DoNotOptimize(m);
  }
  state.counters["timed_out"] = timedOut;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_CostliestAllowedPattern20MB)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ClamAV over three directories of 100 small files each, with a database of 5000
// hashes and 100 patterns, the way a threat cycle runs it.
struct ClamAVSetup {
  std::string dir;
  std::vector<std::string> scanDirs;
  pid_t clamd = -1;
  ClamAVSetup() {
    char tmpl[] = "/tmp/vesk-bench-clam-XXXXXX";
    dir = ::mkdtemp(tmpl);
    std::filesystem::create_directories(dir + "/db");
    {
      std::ofstream hdb(dir + "/db/bench.hdb");
      std::mt19937_64 rng(3);
      char hex[33];
      for (int i = 0; i < 5000; ++i) {
        std::snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                      static_cast<unsigned long long>(rng()));
        hdb << hex << ":" << 100 + i << ":Bench.H" << i << "\n";
      }
      std::ofstream(dir + "/db/bench.ndb") << ndbText();
    }
    for (int d = 0; d < 3; ++d) {
      std::string sd = dir + "/scan" + std::to_string(d);
      std::filesystem::create_directories(sd);
      for (int f = 0; f < 100; ++f) {
        std::ofstream(sd + "/f" + std::to_string(f))
            << std::string(4096 + f, static_cast<char>('a' + d));
      }
      scanDirs.push_back(sd);
    }
    std::ofstream(dir + "/clamd.conf")
        << "LocalSocket " << dir << "/clamd.ctl\nDatabaseDirectory " << dir
        << "/db\nTemporaryDirectory " << dir << "\nForeground yes\n";
    std::ofstream(dir + "/clamscan") << "#!/bin/sh\nexec clamscan -d " << dir << "/db \"$@\"\n";
    std::filesystem::permissions(dir + "/clamscan", std::filesystem::perms::owner_all);
  }
  bool startClamd() {
    std::string conf = "--config-file=" + dir + "/clamd.conf";
    char* argv[] = {const_cast<char*>("clamd"), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = ::posix_spawn(&clamd, "/usr/sbin/clamd", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return false;
    for (int i = 0; i < 300; ++i) {
      if (vesk::threat::clamdAnswers(dir + "/clamd.ctl")) return true;
      ::usleep(100000);
    }
    return false;
  }
  ~ClamAVSetup() {
    if (clamd > 0) {
      ::kill(clamd, SIGKILL);
      ::waitpid(clamd, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// CPU time of reaped children so far, ms: less noisy than wall time on a shared host.
double childCPUms() {
  rusage ru{};
  ::getrusage(RUSAGE_CHILDREN, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

void reportChildCPU(benchmark::State& state, double before) {
  state.counters["scanner_cpu_ms"] =
      (childCPUms() - before) / static_cast<double>(state.iterations());
}

vesk::config::Threat clamCfg(const ClamAVSetup& s, std::vector<std::string> dirs) {
  vesk::config::Threat t;
  t.ScanDirs = std::move(dirs);
  t.Clamav.Enabled = true;
  t.Clamav.Path = s.dir + "/clamscan";
  return t;
}

vesk::threat::SystemPaths clamPaths(const ClamAVSetup& s, bool useClamd) {
  vesk::threat::SystemPaths p;
  p.clamdConf = useClamd ? s.dir + "/clamd.conf" : s.dir + "/none.conf";
  return p;
}

// The former way: one clamscan per directory, each loading the database.
void BM_ClamscanPerDirectory(benchmark::State& state) {
  ClamAVSetup setup;
  std::vector<std::unique_ptr<vesk::threat::Scanner>> scanners;
  for (const auto& d : setup.scanDirs) {
    scanners.push_back(
        std::make_unique<vesk::threat::Scanner>(clamCfg(setup, {d}), clamPaths(setup, false)));
  }
  double before = childCPUms();
  for (auto _ : state) {
    for (auto& s : scanners) benchmark::DoNotOptimize(s->scanClamAV());
  }
  reportChildCPU(state, before);
}
BENCHMARK(BM_ClamscanPerDirectory)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ClamscanOneRun(benchmark::State& state) {
  ClamAVSetup setup;
  vesk::threat::Scanner s(clamCfg(setup, setup.scanDirs), clamPaths(setup, false));
  double before = childCPUms();
  for (auto _ : state) benchmark::DoNotOptimize(s.scanClamAV());
  reportChildCPU(state, before);
}
BENCHMARK(BM_ClamscanOneRun)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ClamdscanOneRun(benchmark::State& state) {
  ClamAVSetup setup;
  if (!setup.startClamd()) {
    state.SkipWithError("clamd did not start");
    return;
  }
  vesk::threat::Scanner s(clamCfg(setup, setup.scanDirs), clamPaths(setup, true));
  double before = childCPUms();
  for (auto _ : state) benchmark::DoNotOptimize(s.scanClamAV());
  reportChildCPU(state, before);
}
BENCHMARK(BM_ClamdscanOneRun)->Unit(benchmark::kMillisecond)->Iterations(10);

// One memmem of a 4-byte needle over the same buffer: the yardstick.
void BM_Memmem4Bytes(benchmark::State& state) {
  const std::string& buf = buffer();
  const char needle[4] = {'\x13', '\x57', '\x9b', '\xdf'};
  for (auto _ : state) {
    const void* hit = ::memmem(buf.data(), buf.size(), needle, sizeof needle);
    benchmark::DoNotOptimize(hit);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(BM_Memmem4Bytes)->Unit(benchmark::kMillisecond);

// A whole scan of this machine with the default threat settings (no ClamAV, no
// signature database).
void BM_ScanThisMachine(benchmark::State& state) {
  vesk::config::Config cfg;
  vesk::config::ApplyDefaults(cfg);
  auto scanner = vesk::threat::NewScanner(cfg.Threat);
  size_t findings = 0;
  for (auto _ : state) findings = scanner->Scan(0).size();
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_ScanThisMachine)->Unit(benchmark::kMillisecond);

}  // namespace
