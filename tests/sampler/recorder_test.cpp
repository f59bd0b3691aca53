/*
 * Tests the flight recorder's choice of processes per frame, its fixed-size ring of frames, the
 * sizing helper FramesFor, and the CSV export. Most cases call Record directly with a hand-built
 * sample and a NameCache. The last one drives a Sampler over a fake machine with a controlled
 * clock and reads back what it recorded on each tick.
 */
#include "sampler/recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "sampler/sampler.h"
#include "support/fake_source.h"

namespace vesk::sampler {
namespace {

using Frame = FlightRecorder::Frame;

// Names every pid "p<pid>".
std::shared_ptr<NameCache> namesByPid() {
  // The same function serves as both the comm and the cmdline lookup, so every recorded comm can
  // be checked against "p<pid>".
  auto name = [](int64_t pid) { return "p" + std::to_string(pid); };
  return std::make_shared<NameCache>(name, name);
}

// Only the first count entries of procs are valid; the cases expect them in ascending pid order.
std::vector<int64_t> pidsOf(const Frame& f) {
  std::vector<int64_t> out;
  for (uint32_t i = 0; i < f.count; ++i) out.push_back(f.procs[i].pid);
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t p = from; p <= to; ++p) out.push_back(p);
  return out;
}

TEST(FlightRecorder, KeepsTheTopTenByCPUAndTheTopTenByMemory) {
  struct Case {
    const char* name;
    int n;                                // processes, pids 1..n
    std::function<Measured(int64_t)> of;  // the measurement of a pid
    std::vector<int64_t> want;            // recorded pids, ascending
  };
  const Case cases[] = {
      {"no process", 0, nullptr, {}},
      {"fewer than ten: every process with a value",
       4,
       [](int64_t p) {
         // Pid 2 has zero CPU and zero memory, so it is dropped even though there is room for it.
         return Measured{p, p == 2 ? 0.0 : 1.0, p == 2 ? 0u : 100u};
       },
       {1, 3, 4}},
      {"the busiest and the largest are different processes", 30,
       [](int64_t p) {
         // CPU rises with the pid while memory falls, so the CPU top ten are 21..30, the memory
         // top ten are 1..10, and twenty pids are kept.
         return Measured{p, double(p), uint64_t(1000 - p)};
       },
       [] {
         auto v = range(1, 10);
         auto hi = range(21, 30);
         v.insert(v.end(), hi.begin(), hi.end());
         return v;
       }()},
      {"a process high in both orderings is kept once", 30,
       [](int64_t p) {
         // Both orderings choose 21..30, so the frame holds ten entries rather than twenty.
         return Measured{p, double(p), uint64_t(p)};
       },
       range(21, 30)},
      {"ties go to the lower pid", 15,
       [](int64_t p) {
         // Fifteen equal CPU values with no memory: only the ten lowest pids, 1..10, are kept.
         return Measured{p, 5.0, 0u};
       },
       range(1, 10)},
      {"a process at zero CPU counts only by its memory",
       12,
       [](int64_t p) {
         // Pids 1 and 2 qualify by CPU and pid 12 by its 7 kB; pids 3..11 are zero in both and
         // left out.
         return Measured{p, p <= 2 ? 50.0 : 0.0, p == 12 ? 7u : 0u};
       },
       {1, 2, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FlightRecorder rec(4);
    std::vector<Measured> sample;
    for (int64_t p = 1; p <= c.n; ++p) sample.push_back(c.of(p));
    // Listed in an order unlike the pid order, as /proc may list them.
    std::reverse(sample.begin(), sample.end());
    auto names = namesByPid();
    rec.Record(10, 1, 2, sample, *names);
    // The window (0, 10] includes the single frame at time 10, because the upper bound is
    // inclusive.
    auto frames = rec.Frames(0, 10);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(pidsOf(frames[0]), c.want);
    for (uint32_t i = 0; i < frames[0].count; ++i) {
      const RecordedProc& got = frames[0].procs[i];
      const Measured m = c.of(got.pid);
      // CPU is stored as a float, so the expected value goes through the same cast.
      EXPECT_EQ(got.cpu, static_cast<float>(m.cpu));
      EXPECT_EQ(got.rssKB, m.rssKB);
      EXPECT_EQ(std::string(got.comm), "p" + std::to_string(got.pid));
    }
  }
}

TEST(FlightRecorder, TheRingKeepsTheNewestTicksOldestFirst) {
  FlightRecorder rec(3);
  auto names = namesByPid();
  std::vector<Measured> sample;
  auto framesTimes = [&](double from, double to) {
    std::vector<double> ts;
    for (const Frame& f : rec.Frames(from, to)) ts.push_back(f.ts);
    return ts;
  };
  // Infinite bounds select every frame in the ring.
  const double all = std::numeric_limits<double>::infinity();

  EXPECT_TRUE(framesTimes(-all, all).empty());
  for (int t = 1; t <= 2; ++t) rec.Record(t, t, 0, sample, *names);
  EXPECT_EQ(framesTimes(-all, all), (std::vector<double>{1, 2})) << "not yet full";
  // With capacity 3, eight records overwrite ticks 1..5.
  for (int t = 3; t <= 8; ++t) rec.Record(t, t, 0, sample, *names);  // wraps twice
  EXPECT_EQ(framesTimes(-all, all), (std::vector<double>{6, 7, 8}));
  EXPECT_EQ(framesTimes(6, 7), (std::vector<double>{7})) << "from is excluded, to included";
  EXPECT_EQ(rec.Frames(7, 8).at(0).sysCPU, 8.0f);
  EXPECT_EQ(rec.Capacity(), 3u);

  // A capacity of 0 still keeps one frame, the newest.
  FlightRecorder one(0);
  one.Record(1, 0, 0, sample, *names);
  one.Record(2, 0, 0, sample, *names);
  EXPECT_EQ(one.Frames(-all, all).size(), 1u);
  EXPECT_EQ(one.Frames(-all, all)[0].ts, 2);
}

TEST(FlightRecorder, FramesForTheHistoryAtTheInterval) {
  struct Case {
    int64_t historySec, intervalSec;
    size_t want;
  } cases[] = {{300, 1, 300}, {300, 2, 150}, {301, 2, 151}, {5, 0, 5}, {0, 1, 1}, {3600, 1, 3600}};
  for (const auto& c : cases)
    EXPECT_EQ(FlightRecorder::FramesFor(c.historySec, c.intervalSec), c.want)
        << c.historySec << "/" << c.intervalSec;
}

TEST(HistoryCSV, RowsPerTickAndEscapedNames) {
  struct Case {
    const char* comm;
    const char* field;
  } names[] = {
      {"nginx", "nginx"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"tab\there", "\"tab\\x09here\""},
      {"nl\n", "\"nl\\x0a\""},
      {"del\x7f", "\"del\\x7f\""},
      {"café", "café"},
      {"", ""},
  };
  // Fields with a comma or a quote are quoted, with inner quotes doubled; tabs, newlines and DEL
  // appear as \xNN inside quotes; non-ASCII bytes pass through unchanged.
  for (const auto& c : names) EXPECT_EQ(CSVField(c.comm), c.field) << c.comm;

  Frame a;
  a.ts = 1700000000.75;
  a.sysCPU = 12.34f;
  a.sysUsedKB = 2048;
  a.count = 2;
  a.procs[0] = RecordedProc{7, 50.26f, 1024, "x,y"};
  a.procs[1] = RecordedProc{42, 0, 4096, "db"};
  Frame b;
  b.ts = 1700000001.1;
  b.sysCPU = 100;
  b.sysUsedKB = 0;
  // Each frame gives a "(system)" row with pid 0 and then one row per process. Time is cut to
  // whole seconds (…0.75 becomes …0), CPU is rounded to one decimal (50.26 becomes 50.3), and
  // frame b has no processes, so only its system row appears.
  EXPECT_EQ(HistoryCSV({a, b}),
            "time,pid,comm,cpu_pct,rss_kb\n"
            "1700000000,0,(system),12.3,2048\n"
            "1700000000,7,\"x,y\",50.3,1024\n"
            "1700000000,42,db,0.0,4096\n"
            "1700000001,0,(system),100.0,0\n");
  // With no frames, only the header is written.
  EXPECT_EQ(HistoryCSV({}), "time,pid,comm,cpu_pct,rss_kb\n");
}

// The sampler feeds the recorder from the measurements it makes anyway.
TEST(FlightRecorder, FedByTheSamplerEveryTick) {
  auto m = std::make_shared<testing::FakeMachine>();
  m->cpus = 2;
  m->memTotalKB = 1000000;
  m->sysCPU = 40;
  m->sysMem = 25;
  m->set(5, 80, 10);  // 80 % of one CPU = 40 % of the machine; 10 % of memory
  m->procs[5].comm = "a-process-with-a-long-name";
  double now = 100;
  // Sixty frames, more than the three ticks recorded, so none of them are dropped.
  auto rec = std::make_shared<FlightRecorder>(FlightRecorder::FramesFor(60, 1));
  Sampler s(Settings{1, 3, 101, 101, 101, 101}, std::make_unique<testing::FakeSource>(m), {},
            nullptr, [&] { return now; });
  s.SetRecorder(rec);

  now = 101;
  s.SampleOnce();
  m->set(6, 20, 0);  // first listed now: not measured, not recorded
  now = 102;
  s.SampleOnce();
  m->listingFails = true;
  now = 103;
  s.SampleOnce();

  auto frames = rec->Frames(0, 1000);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].ts, 101);
  EXPECT_EQ(frames[0].sysCPU, 40.0f);
  // System memory at 25 % of 1000000 kB is 250000 kB used; the process's 10 % is 100000 kB, and 80
  // % over 2 CPUs is 40.
  EXPECT_EQ(frames[0].sysUsedKB, 250000u);
  EXPECT_EQ(pidsOf(frames[0]), std::vector<int64_t>{5});
  EXPECT_EQ(frames[0].procs[0].cpu, 40.0f);
  EXPECT_EQ(frames[0].procs[0].rssKB, 100000u);
  EXPECT_EQ(std::string(frames[0].procs[0].comm), "a-process-with-");  // 15 bytes kept
  EXPECT_EQ(pidsOf(frames[1]), std::vector<int64_t>{5});
  EXPECT_EQ(pidsOf(frames[2]), std::vector<int64_t>{}) << "a failed listing records the machine";
  EXPECT_EQ(frames[2].ts, 103);
}

}  // namespace
}  // namespace vesk::sampler
