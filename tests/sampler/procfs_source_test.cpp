#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/strings.h"
#include "sampler/sampler.h"
#include "sampler/source.h"
#include "support/temp_dir.h"

namespace vesk::sampler {
namespace {

using testing::TempDir;

// A /proc/<pid>/stat line with the given name, CPU ticks, start time and rss pages.
std::string statLine(int64_t pid, const std::string& comm, uint64_t utime, uint64_t stime,
                     uint64_t start, uint64_t rss) {
  return base::itoa(pid) + " (" + comm + ") S 1 42 42 0 -1 4194304 100 0 0 0 " +
         std::to_string(utime) + " " + std::to_string(stime) + " 0 0 20 -5 1 0 " +
         std::to_string(start) + " 123456789 " + std::to_string(rss) +
         " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
}

const char* kMeminfo =
    "MemTotal:        1000000 kB\n"
    "MemFree:          200000 kB\n"
    "MemAvailable:     600000 kB\n"
    "Buffers:           50000 kB\n"
    "Cached:           150000 kB\n"
    "SwapCached:            0 kB\n"
    "SReclaimable:     100000 kB\n";

struct Fixture {
  TempDir root;
  double mono = 0;
  std::unique_ptr<Source> src;
  explicit Fixture(int64_t maxKept = -1) {
    root.write("stat", "cpu  100 0 100 700 100 0 0 0 0 0\ncpu0 1 2 3 4 5 6 7 8 9 10\n");
    root.write("meminfo", kMeminfo);
    src = NewProcfsSource(root.path(), ProcfsOptions{[this] { return mono; }, maxKept});
  }
};

double ticksPerSecond() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }
double pageBytes() { return static_cast<double>(::sysconf(_SC_PAGESIZE)); }

TEST(ProcfsSource, SystemCPUAndMemoryFromRecordedFiles) {
  Fixture f;
  ASSERT_TRUE(f.src->SystemMem());
  // (1000000 - 200000 - 50000 - 150000 - 100000) / 1000000
  EXPECT_DOUBLE_EQ(*f.src->SystemMem(), 50);
  ASSERT_TRUE(f.src->SystemCPU());
  // Busy 300 ticks (user + nice + system + irq + ...), idle and iowait 400 not busy: +300
  // busy and +200 idle/iowait since the previous reading is 60 %.
  f.root.write("stat", "cpu  300 50 150 800 200 0 0 0 0 0\n");
  auto cpu = f.src->SystemCPU();
  ASSERT_TRUE(cpu);
  EXPECT_DOUBLE_EQ(*cpu, 60);
  // No time passed: 0, not a division by zero.
  cpu = f.src->SystemCPU();
  ASSERT_TRUE(cpu);
  EXPECT_EQ(*cpu, 0);

  f.root.write("stat", "intr 1 2 3\n");
  EXPECT_FALSE(f.src->SystemCPU());
  f.root.write("meminfo", "MemFree: 1 kB\n");
  EXPECT_FALSE(f.src->SystemMem()) << "no MemTotal";
}

TEST(ProcfsSource, ProcessCPUIsTheTickDeltaOverWallTime) {
  for (int64_t maxKept : {-1, 0}) {  // kept descriptor and open/read/close each time
    SCOPED_TRACE(maxKept);
    Fixture f(maxKept);
    f.src->SystemMem();
    const double tck = ticksPerSecond();
    // The name holds ") S" and blanks; fields are counted from the last ')'.
    f.root.write("42/stat", statLine(42, "we) S ird", 100, 50, 777, 2500));
    auto h = f.src->Open(42);
    auto r = h->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->RawCPU, 0) << "the first reading only records";
    EXPECT_EQ(r->Seconds, 0);
    EXPECT_EQ(r->PPid, 1);
    EXPECT_DOUBLE_EQ(r->Mem, 2500 * pageBytes() / 1024000000.0 * 100);

    // Two CPU-seconds over two wall seconds on one handle: 100 % of one CPU; 300 %
    // for a multi-threaded process.
    f.mono = 2;
    f.root.write("42/stat", statLine(42, "we) S ird", 100 + tck, 50 + tck, 777, 2500));
    r = h->Read();
    ASSERT_TRUE(r);
    EXPECT_DOUBLE_EQ(r->RawCPU, 100);
    EXPECT_DOUBLE_EQ(r->Seconds, 2);
    f.mono = 3;
    f.root.write("42/stat", statLine(42, "we) S ird", 100 + 3 * tck, 50 + 2 * tck, 777, 2500));
    EXPECT_DOUBLE_EQ(h->Read()->RawCPU, 300);

    // The pid now belongs to a new process (another start time): it starts afresh
    // instead of subtracting the old process's times.
    f.mono = 4;
    f.root.write("42/stat", statLine(42, "new", 5, 5, 9999, 100));
    r = h->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->RawCPU, 0);
    EXPECT_EQ(r->Seconds, 0) << "a new process's first reading";
    f.mono = 5;
    f.root.write("42/stat", statLine(42, "new", 5 + tck / 2, 5, 9999, 100));
    EXPECT_DOUBLE_EQ(h->Read()->RawCPU, 50);

    f.root.write("42/stat", "42 (truncated");
    EXPECT_FALSE(h->Read());
    EXPECT_FALSE(f.src->Open(4242)->Read()) << "no such process";
  }
}

TEST(ProcfsSource, ListingNamesAndDescriptorPlacement) {
  Fixture f;
  f.root.write("42/stat", statLine(42, "a", 1, 1, 1, 1));
  f.root.write("7/comm", "  worker \n");
  f.root.write("7/cmdline", std::string("/usr/bin/py\0-m\0app  \0\0", 23));
  f.root.write("self/stat", "");
  f.root.write("0x1/stat", "");
  f.root.write("99", "a file, not a process");
  auto pids = f.src->Pids();
  ASSERT_TRUE(pids);
  std::sort(pids->begin(), pids->end());
  EXPECT_EQ(*pids, (std::vector<int64_t>{7, 42}));
  EXPECT_EQ(f.src->Comm(7), "worker");
  EXPECT_EQ(f.src->Cmdline(7), "/usr/bin/py -m app");
  EXPECT_EQ(f.src->Comm(8), "");
  EXPECT_EQ(f.src->Cmdline(8), "");

  int64_t before = KeptDescriptors();
  auto h = f.src->Open(42);
  ASSERT_TRUE(h->Read());
  EXPECT_EQ(KeptDescriptors(), before + 1);
  bool high = false;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target == f.root.file("42/stat"))
      high = std::stoi(e.path().filename().string()) >= 1024;
  }
  EXPECT_TRUE(high) << "kept descriptors stay out of the select() range";
  h.reset();
  EXPECT_EQ(KeptDescriptors(), before);

  EXPECT_FALSE(NewProcfsSource(f.root.file("missing"))->Pids());
}

// A child that burns CPU (or sleeps) until killed.
pid_t spawnChild(bool busy, const char* name) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_NAME, name);
    if (busy) {
      volatile uint64_t x = 0;
      for (;;) x = x + 1;
    }
    for (;;) ::pause();
  }
  return pid;
}

void reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(ProcfsSourceReal, BusyChildShowsCPUOnItsSecondReading) {
  pid_t busy = spawnChild(true, "vesk-burner");
  pid_t idle = spawnChild(false, "vesk-idler");
  ASSERT_GT(busy, 0);
  ASSERT_GT(idle, 0);
  // Let both exist in /proc before the sampler lists them.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));

  std::map<int64_t, std::pair<std::string, double>> seen;
  Hooks hooks;
  hooks.proc = [&](int64_t pid, const std::string& comm, const std::string&, double cpu, double,
                   double) {
    seen[pid] = {comm, cpu};
  };
  auto s = Sampler::New({1, 3, 101, 101, 101, 101}, std::move(hooks), nullptr);
  // A first value needs a reading over a whole interval.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  s->SampleOnce();
  reap(busy);
  reap(idle);

  ASSERT_TRUE(seen.count(busy)) << "the child is measured from its second listing";
  ASSERT_TRUE(seen.count(idle));
  EXPECT_EQ(seen[busy].first, "vesk-burner");
  EXPECT_EQ(seen[idle].first, "vesk-idler");
  EXPECT_GT(seen[busy].second * s->NumCPU(), 10);
  EXPECT_LT(seen[idle].second * s->NumCPU(), 5);
  EXPECT_GE(s->TrackedProcs(), 2);
}

TEST(ProcfsSourceReal, ReadingsOfTheRunningMachine) {
  pid_t busy = spawnChild(true, "vesk-burner");
  pid_t idle = spawnChild(false, "vesk-idler");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto src = NewProcfsSource();
  ASSERT_TRUE(src->SystemCPU());
  auto hb = src->Open(busy);
  auto hi = src->Open(idle);
  ASSERT_TRUE(hb->Read());
  ASSERT_TRUE(hi->Read());
  std::this_thread::sleep_for(std::chrono::milliseconds(400));

  auto cpu = src->SystemCPU();
  auto mem = src->SystemMem();
  auto rb = hb->Read();
  auto ri = hi->Read();
  ASSERT_TRUE(cpu && mem && rb && ri);
  EXPECT_GT(*cpu, 0);
  EXPECT_LE(*cpu, 100);
  EXPECT_GT(*mem, 0);
  EXPECT_LT(*mem, 100);
  // One spinning thread on a shared machine: clearly busy, at most one CPU.
  EXPECT_GT(rb->RawCPU, 10);
  EXPECT_LT(rb->RawCPU, 115);
  EXPECT_LT(ri->RawCPU, 5);
  EXPECT_GT(rb->Mem, 0);

  auto pids = src->Pids();
  ASSERT_TRUE(pids);
  EXPECT_NE(std::find(pids->begin(), pids->end(), int64_t{busy}), pids->end());
  EXPECT_EQ(src->Comm(busy), "vesk-burner");

  // Once the process is gone its kept descriptor fails and so does the path.
  reap(busy);
  EXPECT_FALSE(hb->Read());
  reap(idle);
  EXPECT_FALSE(hi->Read());
}

}  // namespace
}  // namespace vesk::sampler
