// The sampler's /proc readings, through a proc root in a scratch directory.
//
// Byte 0 even: the rest is cut at NUL NUL into the texts of two readings of
// /proc/stat, /proc/meminfo, two of /proc/1/stat, then comm and cmdline; the
// readings must stay in range. Byte 0 odd: well-formed files are built around a
// fuzzed process name and fuzzed counters, and the readings must be exact.
#include <unistd.h>

#include <cmath>
#include <memory>
#include <string>

#include "base/strings.h"
#include "fuzz_support.h"
#include "sampler/source.h"

namespace {

using vesk::fuzz::check;
using vesk::fuzz::scratchFile;

// A proc root inside the scratch directory. write(name) creates the file at the same relative path
// a real /proc would use.
struct Root {
  std::string dir;
  Root() : dir(vesk::base::joinPath(vesk::fuzz::scratchDir(), "proc")) {}
  void write(const std::string& name, std::string_view text) const {
    scratchFile("proc/" + name, text);
  }
};

std::unique_ptr<vesk::sampler::Source> source(const Root& root) {
  // The shared counter is captured by the clock lambda, so each call returns one more than the
  // last: 1001, then 1002, and so on.
  auto t = std::make_shared<double>(1000);
  vesk::sampler::ProcfsOptions o;
  o.monoClock = [t] { return *t += 1; };  // one second per reading
  return vesk::sampler::NewProcfsSource(root.dir, o);
}

void raw(std::string_view in) {
  // The parts are, in order: stat, stat again, meminfo, 1/stat, 1/stat again, comm and cmdline.
  // resize pads missing parts with empty texts and drops any past the seventh.
  auto p = vesk::fuzz::cut(in, std::string_view("\0\0", 2));
  p.resize(7);
  Root root;
  root.write("stat", p[0]);
  root.write("meminfo", p[2]);
  root.write("1/stat", p[3]);
  root.write("1/comm", p[5]);
  root.write("1/cmdline", p[6]);
  auto src = source(root);
  auto cpu = src->SystemCPU();
  if (cpu) check(*cpu >= 0 && *cpu <= 100);
  auto mem = src->SystemMem();
  if (mem) check(std::isfinite(*mem));
  auto h = src->Open(1);
  // The first read of a process has no earlier sample to take a delta from, so RawCPU must be 0.
  auto r1 = h->Read();
  if (r1) check(r1->RawCPU == 0 && std::isfinite(r1->Mem) && r1->Mem >= 0);
  // The second readings replace the files under the same source and handle, so the next reads take
  // their deltas against the first.
  root.write("stat", p[1]);
  root.write("1/stat", p[4]);
  cpu = src->SystemCPU();
  if (cpu) check(*cpu >= 0 && *cpu <= 100);
  auto r2 = h->Read();
  if (r2) check(std::isfinite(r2->RawCPU) && r2->RawCPU >= 0 && std::isfinite(r2->Mem));
  std::string comm = src->Comm(1), cmd = src->Cmdline(1);
  // The NUL separators of cmdline must be gone, and both strings must come back already trimmed.
  check(cmd.find('\0') == std::string::npos);
  check(std::string(vesk::base::trim(comm)) == comm && std::string(vesk::base::trim(cmd)) == cmd);
}

struct Bytes {
  std::string_view s;
  size_t at = 0;
  // For example, bytes 0x01 0x02 give 258 for next(2). Past the end each byte counts as zero, so
  // even an empty input builds every file.
  uint64_t next(int n) {  // n bytes, big-endian; zeros past the end
    uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 256 + (at < s.size() ? static_cast<uint8_t>(s[at++]) : 0);
    return v;
  }
};

std::string pidStat(std::string_view name, uint64_t utime, uint64_t stime, uint64_t start,
                    uint64_t rss) {
  // The name is placed between the parentheses unescaped. utime and stime land in fields 14 and
  // 15, start in field 22 and rss in field 24.
  return "1 (" + std::string(name) + ") S 0 1 1 0 -1 4194560 2500 31000 12 9 " +
         std::to_string(utime) + " " + std::to_string(stime) + " 44 -3 20 -5 1 0 " +
         std::to_string(start) + " 172634112 " + std::to_string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 671173123 4096 1260 0 0 0 17 0 0 0 0 0 0\n";
}

std::string cpuStat(const uint64_t v[8]) {
  std::string line = "cpu ";
  for (int i = 0; i < 8; ++i) line += " " + std::to_string(v[i]);
  // The aggregate line carries the eight counters plus two trailing zeros. The per-core, intr and
  // ctxt lines are fixed.
  return line + " 0 0\ncpu0 1 2 3 4 5 6 7 8 0 0\nintr 1 2 3\nctxt 99\n";
}

void built(std::string_view in) {
  Bytes b{in};
  uint64_t c1[8], c2[8];
  for (auto& v : c1) v = b.next(4);
  // Each counter moves forward by 0..65535, so the second reading never goes back.
  for (int i = 0; i < 8; ++i) c2[i] = c1[i] + b.next(2);
  // The +1 keeps MemTotal above zero, so the expected percentage never divides by zero.
  uint64_t memTotalKB = b.next(4) + 1;
  uint64_t u1 = b.next(4), s1 = b.next(4), du = b.next(2), ds = b.next(2);
  uint64_t start = b.next(4), rss = b.next(3);
  bool restarted = b.next(1) & 1;
  // The name is 0..63 bytes taken right after the consumed prefix. It comes out shorter if the
  // input runs out.
  size_t nameLen = b.next(1) % 64;
  std::string_view name = in.substr(std::min(b.at, in.size()), nameLen);

  Root root;
  root.write("stat", cpuStat(c1));
  root.write("meminfo", "MemTotal:       " + std::to_string(memTotalKB) +
                            " kB\nMemFree:        0 kB\nBuffers:        0 kB\nCached:         0 "
                            "kB\nSReclaimable:   0 kB\n");
  root.write("1/stat", pidStat(name, u1, s1, start, rss));
  auto src = source(root);
  auto h = src->Open(1);
  auto r1 = h->Read();
  check(r1.has_value() && r1->RawCPU == 0);
  double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Resident pages times page size, over MemTotal in bytes, as a percentage. For example, 1000
  // pages of 4096 bytes against 8000 kB gives 4096000 / 8192000 * 100 = 50.
  double wantMem = static_cast<double>(rss) * page / (static_cast<double>(memTotalKB) * 1024) * 100;
  check(std::fabs(r1->Mem - wantMem) <= 1e-9 * std::max(1.0, wantMem));

  auto total = [](const uint64_t v[8]) {
    uint64_t t = 0;
    for (int i = 0; i < 8; ++i) t += v[i];
    return t;
  };
  auto cpu1 = src->SystemCPU();
  check(cpu1.has_value());
  // Busy excludes idle (index 3) and iowait (index 4). For example, all eight counters at 1 give
  // t1 8, busy1 6 and an expected 75.
  uint64_t t1 = total(c1), busy1 = t1 - c1[3] - c1[4];
  // The first system reading is measured from zero ticks, and a total of zero expects 0.
  double want1 = t1 ? static_cast<double>(busy1) / static_cast<double>(t1) * 100 : 0;
  check(std::fabs(*cpu1 - want1) <= 1e-9);

  root.write("stat", cpuStat(c2));
  root.write("1/stat", pidStat(name, u1 + du, s1 + ds, restarted ? start + 1 : start, rss));
  auto cpu2 = src->SystemCPU();
  check(cpu2.has_value());
  uint64_t t2 = total(c2), busy2 = t2 - c2[3] - c2[4];
  // The second reading is expected from the deltas. If no tick passed, it expects 0.
  double want2 =
      t2 > t1 ? static_cast<double>(busy2 - busy1) / static_cast<double>(t2 - t1) * 100 : 0;
  check(std::fabs(*cpu2 - want2) <= 1e-9);

  auto r2 = h->Read();
  check(r2.has_value());
  double clk = static_cast<double>(::sysconf(_SC_CLK_TCK));
  // For example, du + ds = 150 at 100 ticks per second expects 150. A changed start time means a
  // new process, so the expected value is 0.
  double wantCPU = restarted ? 0 : static_cast<double>(du + ds) / clk * 100;
  check(std::fabs(r2->RawCPU - wantCPU) <= 1e-9 * std::max(1.0, wantCPU));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = vesk::fuzz::asText(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    raw(in);
  } else {
    built(in);
  }
  return 0;
}
