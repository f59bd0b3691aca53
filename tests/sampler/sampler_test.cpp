#include "sampler/sampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "base/strings.h"
#include "support/fake_source.h"

namespace vesk::sampler {
namespace {

using testing::FakeMachine;
using testing::FakeSource;

constexpr double kFail = -1;  // in a series: the reading fails

struct Rig {
  std::shared_ptr<FakeMachine> m = std::make_shared<FakeMachine>();
  double now = 1000;
  std::unique_ptr<Sampler> s;
  // What the hooks forward to; may be set after build.
  SysHook onSys;
  ProcHook onProc;

  void build(Settings st) {
    Hooks hooks;
    hooks.sys = [this](double ts, double cpu, double mem) {
      if (onSys) onSys(ts, cpu, mem);
    };
    hooks.proc = [this](int64_t pid, const std::string& comm, const std::string& cmdline,
                        double cpu, double mem, double ts) {
      if (onProc) onProc(pid, comm, cmdline, cpu, mem, ts);
    };
    s = std::make_unique<Sampler>(st, std::make_unique<FakeSource>(m), std::move(hooks), nullptr,
                                  [this] { return now; });
  }
  std::optional<model::TriggerEvent> tick(double dt = 1) {
    now += dt;
    return s->SampleOnce();
  }
};

Settings settings(int64_t window, double sysCPU, double sysMem, double procCPU, double procMem) {
  return Settings{1, window, sysCPU, sysMem, procCPU, procMem};
}

TEST(SamplerWindows, SystemCPUNeedsEveryValueOfAFullWindow) {
  struct Case {
    const char* name;
    int64_t window;
    double threshold;
    std::vector<double> samples;
    std::string fires;  // one char per sample: X = system_cpu event
  };
  const Case cases[] = {
      {"fires with the sixth sample, not before", 3, 90, {95, 95, 80, 95, 95, 95}, ".....X"},
      {"a value equal to the threshold reaches it", 3, 90, {90, 90, 90}, "..X"},
      {"a value just below breaks the window", 3, 90, {90, 89.999, 90, 90}, "...."},
      {"threshold 0 fires on every tick once full", 3, 0, {0, 0, 0, 0}, "..XX"},
      {"window of one sample", 1, 50, {10, 60, 40, 60}, ".X.X"},
      {"a failed reading counts as 0", 3, 50, {60, 60, kFail, 60, 60, 60}, ".....X"},
      {"a failed reading meets threshold 0", 2, 0, {kFail, kFail}, ".X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.build(settings(c.window, c.threshold, 101, 101, 101));
    std::string got;
    for (double v : c.samples) {
      r.m->sysCPU = v == kFail ? std::nullopt : std::optional<double>(v);
      auto ev = r.tick();
      got += ev ? (ev->Kind == "system_cpu" ? 'X' : '?') : '.';
      if (ev) {
        EXPECT_EQ(ev->SystemCPU, v == kFail ? 0 : v);
        EXPECT_EQ(ev->Timestamp, r.now);
      }
    }
    EXPECT_EQ(got, c.fires);
  }
}

TEST(SamplerJudge, KindOrderAndSuspects) {
  struct P {
    int64_t pid;
    double raw, mem;
  };
  struct Case {
    const char* name;
    double sysCPU, sysMem;
    std::vector<P> procs;
    std::string kind;  // "" = no event
    std::vector<int64_t> suspects;
  };
  // Thresholds: system 90/90, process 50/50; window 2; one CPU.
  const Case cases[] = {
      {"system cpu wins over system mem", 95, 95, {{1, 10, 60}, {2, 30, 5}}, "system_cpu", {2, 1}},
      {"system mem wins over process cpu, suspects by memory",
       10,
       95,
       {{1, 80, 1}, {2, 5, 20}},
       "system_mem",
       {2, 1}},
      {"process cpu wins over process mem and names only CPU suspects",
       10,
       10,
       {{1, 80, 1}, {2, 5, 70}, {3, 60, 1}},
       "process_cpu",
       {1, 3}},
      {"process mem", 10, 10, {{1, 10, 55}, {2, 5, 70}, {3, 5, 10}}, "process_mem", {2, 1}},
      {"nothing reaches a threshold", 89, 89, {{1, 49, 49}}, "", {}},
      {"system suspects are the five highest CPU",
       95,
       10,
       {{1, 10, 0}, {2, 20, 0}, {3, 30, 0}, {4, 40, 0}, {5, 50, 0}, {6, 60, 0}, {7, 70, 0}},
       "system_cpu",
       {7, 6, 5, 4, 3}},
      {"process suspects are not cut to five",
       10,
       10,
       {{1, 60, 0}, {2, 65, 0}, {3, 70, 0}, {4, 75, 0}, {5, 80, 0}, {6, 85, 0}, {7, 55, 0}},
       "process_cpu",
       {6, 5, 4, 3, 2, 1, 7}},
      {"ties keep the collection order",
       10,
       10,
       {{9, 60, 0}, {4, 60, 0}, {7, 70, 0}},
       "process_cpu",
       {7, 4, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.m->sysCPU = c.sysCPU;
    r.m->sysMem = c.sysMem;
    for (const auto& p : c.procs) r.m->set(p.pid, p.raw, p.mem);
    r.build(settings(2, 90, 90, 50, 50));
    EXPECT_FALSE(r.tick()) << "one sample cannot fill a window of two";
    auto ev = r.tick();
    if (c.kind.empty()) {
      EXPECT_FALSE(ev);
      continue;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Kind, c.kind);
    EXPECT_EQ(ev->SuspectPIDs, c.suspects);
    EXPECT_EQ(ev->ProcessMetrics.size(), c.procs.size());
    EXPECT_EQ(ev->SystemMem, c.sysMem);
  }
}

TEST(SamplerJudge, AKindTheDaemonRefusesPassesTheTickToTheNext) {
  const std::vector<std::string> order = {"system_cpu", "system_mem", "process_cpu", "process_mem"};
  struct Case {
    std::set<std::string> refused;
    std::string kind;  // "" = no event
    std::vector<int64_t> suspects;
    size_t offered;  // kinds offered, in order
  };
  // Every kind matches: pid 1 is hot on CPU, pid 2 on memory.
  const Case cases[] = {
      {{}, "system_cpu", {1, 2}, 1},
      {{"system_cpu"}, "system_mem", {2, 1}, 2},
      {{"system_cpu", "system_mem"}, "process_cpu", {1}, 3},
      {{"system_cpu", "process_cpu"}, "system_mem", {2, 1}, 2},
      {{"system_cpu", "system_mem", "process_cpu"}, "process_mem", {2}, 4},
      {{"system_cpu", "system_mem", "process_cpu", "process_mem"}, "", {}, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::join(std::vector<std::string>(c.refused.begin(), c.refused.end()), ","));
    Rig r;
    r.m->sysCPU = 95;
    r.m->sysMem = 95;
    r.m->set(1, 80, 1);
    r.m->set(2, 5, 70);
    r.build(settings(1, 90, 90, 50, 50));
    std::vector<std::string> offered;
    auto ev = r.s->SampleOnce([&](std::string_view kind) {
      offered.emplace_back(kind);
      return c.refused.count(std::string(kind)) == 0;
    });
    EXPECT_EQ(offered, std::vector<std::string>(order.begin(), order.begin() + c.offered));
    if (c.kind.empty()) {
      EXPECT_FALSE(ev);
      continue;
    }
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Kind, c.kind);
    EXPECT_EQ(ev->SuspectPIDs, c.suspects);
  }
}

TEST(SamplerJudge, TheDaemonAndItsDescendantsAreNeverSuspects) {
  // 10 is the daemon, 11 its tool, 12 a shell's child of the tool; 13 and 14 are not
  // its own. All are hot on CPU and memory.
  Rig r;
  r.m->sysCPU = 95;
  struct P {
    int64_t pid, ppid;
    double raw;
  };
  for (const P& p : {P{10, 1, 90}, P{11, 10, 85}, P{12, 11, 80}, P{13, 1, 60}, P{14, 13, 55}}) {
    r.m->set(p.pid, p.raw, p.raw);
    r.m->procs[p.pid].ppid = p.ppid;
  }
  Settings st = settings(1, 90, 101, 50, 50);
  st.selfPid = 10;
  r.build(st);
  auto onlyProcessKinds = [](std::string_view kind) { return kind.rfind("process_", 0) == 0; };

  auto ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "system_cpu");
  EXPECT_EQ(ev->SuspectPIDs, (std::vector<int64_t>{13, 14}));
  EXPECT_EQ(ev->ProcessMetrics.size(), 5u) << "still measured and recorded";

  r.now += 1;
  ev = r.s->SampleOnce(onlyProcessKinds);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "process_cpu");
  EXPECT_EQ(ev->SuspectPIDs, (std::vector<int64_t>{13, 14}));

  // Only the daemon's own processes are hot: no process trigger at all.
  r.m->set(13, 1, 1);
  r.m->set(14, 1, 1);
  r.now += 1;
  EXPECT_FALSE(r.s->SampleOnce(onlyProcessKinds));

  // The tool's child outlives its parent and is adopted by init: no longer the
  // daemon's own.
  r.m->procs[12].ppid = 1;
  r.now += 1;
  ev = r.s->SampleOnce(onlyProcessKinds);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SuspectPIDs, std::vector<int64_t>{12});
  EXPECT_TRUE(r.s->ownProcess(10));
  EXPECT_TRUE(r.s->ownProcess(11));
  EXPECT_FALSE(r.s->ownProcess(99)) << "unknown pid";
}

TEST(SamplerJudge, SystemTriggerWithFailedListingHasNoSuspects) {
  Rig r;
  r.m->set(1, 80, 80);
  r.m->sysCPU = 99;
  r.build(settings(2, 90, 90, 50, 50));
  r.m->listingFails = true;
  r.tick();
  auto ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "system_cpu");
  EXPECT_TRUE(ev->SuspectPIDs.empty());
  EXPECT_TRUE(ev->ProcessMetrics.empty());
  EXPECT_EQ(r.s->TrackedProcs(), 0) << "no process work happens without a listing";
}

TEST(SamplerProcesses, LifecycleFromFirstListingToForgetting) {
  Rig r;
  r.build(settings(3, 101, 101, 50, 101));
  std::vector<std::tuple<int64_t, double, double>> hookCalls;
  r.onProc = [&](int64_t pid, const std::string&, const std::string&, double cpu, double mem,
                 double) { hookCalls.emplace_back(pid, cpu, mem); };

  // First listing: only the discarded reading.
  r.m->set(20, 80, 3);
  EXPECT_FALSE(r.tick());
  EXPECT_TRUE(hookCalls.empty());
  EXPECT_EQ(r.s->TrackedProcs(), 0);

  // Measured from the second listing; the window is full after three measurements.
  EXPECT_FALSE(r.tick());
  EXPECT_EQ(r.s->TrackedProcs(), 1);
  EXPECT_FALSE(r.tick());
  r.m->set(21, 90, 1);  // a second hot process, first listed now
  auto ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "process_cpu");
  EXPECT_EQ(ev->SuspectPIDs, std::vector<int64_t>{20});
  EXPECT_EQ(hookCalls.size(), 3u);
  EXPECT_EQ(hookCalls.back(), std::make_tuple(int64_t{20}, 80.0, 3.0));

  // A failed reading skips the process for the tick: no metric, no hook call, and its
  // window is not appended.
  r.m->procs[21].fail = true;
  size_t before = hookCalls.size();
  ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->ProcessMetrics.count(21), 0u);
  EXPECT_EQ(hookCalls.size(), before + 1);
  r.m->procs[21].fail = false;
  r.tick();
  ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SuspectPIDs, std::vector<int64_t>{20}) << "21 has two measurements, not three";
  ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SuspectPIDs, (std::vector<int64_t>{21, 20}));

  // 20 exits while hot: it stays a suspect, sorted last with no metric, until it has
  // been absent for more than 30 seconds.
  r.m->unlist(20);
  ev = r.tick(30);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SuspectPIDs, (std::vector<int64_t>{21, 20}));
  EXPECT_EQ(ev->ProcessMetrics.count(20), 0u);
  EXPECT_EQ(r.s->TrackedProcs(), 2);
  ev = r.tick(0.5);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SuspectPIDs, std::vector<int64_t>{21});
  EXPECT_EQ(r.s->TrackedProcs(), 1);
}

TEST(SamplerProcesses, CPUShareIsRawDividedByUsableCPUs) {
  // 8 usable CPUs: two full cores are RawCPU 200 and CPU 25. A count below 1 counts as
  // 1, and a share above the whole machine is cut to 100.
  for (int cpus : {8, 0}) {
    SCOPED_TRACE(cpus);
    Rig r;
    r.m->cpus = cpus;
    r.m->set(5, 200, 1.5);
    r.build(settings(1, 0, 101, 101, 101));  // a system event every tick shows the metrics
    double hookCPU = -1;
    r.onProc = [&](int64_t, const std::string&, const std::string&, double cpu, double, double) {
      hookCPU = cpu;
    };
    auto ev = r.tick();
    ASSERT_TRUE(ev);
    const auto& pm = ev->ProcessMetrics.at(5);
    double want = cpus == 8 ? 25 : 100;
    EXPECT_EQ(r.s->NumCPU(), cpus == 8 ? 8 : 1);
    EXPECT_DOUBLE_EQ(pm.CPU, want);
    EXPECT_DOUBLE_EQ(pm.RawCPU, 200);
    EXPECT_DOUBLE_EQ(pm.Mem, 1.5);
    EXPECT_DOUBLE_EQ(hookCPU, want);
  }
}

TEST(SamplerProcesses, AFirstValueCoversAWholeInterval) {
  // Two programs burn a core each from before the start; the first tick comes soon
  // after the listing, so its readings cover a few clock ticks.
  Rig r;
  r.m->cpus = 2;
  r.m->set(1, 100, 1);
  r.m->set(2, 100, 1);
  r.build(settings(2, 101, 101, 40, 101));
  std::map<int64_t, std::vector<double>> values;
  r.onProc = [&](int64_t pid, const std::string&, const std::string&, double cpu, double, double) {
    values[pid].push_back(cpu);
  };

  r.m->readingSec = 0.05;
  EXPECT_FALSE(r.tick(0.05));
  EXPECT_TRUE(values.empty()) << "a reading over part of an interval is not a value";
  EXPECT_EQ(r.s->TrackedProcs(), 0);

  r.m->readingSec = 0.95;  // a whole interval, less the time of a listing
  r.m->set(2, 250, 1);     // more than the whole machine: a count that cannot be
  EXPECT_FALSE(r.tick(0.95));
  r.m->readingSec = 1;
  auto ev = r.tick();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Kind, "process_cpu");
  EXPECT_EQ(ev->SuspectPIDs, (std::vector<int64_t>{2, 1})) << "both named in the first incident";
  EXPECT_EQ(values[1], (std::vector<double>{50, 50}));
  EXPECT_EQ(values[2], (std::vector<double>{100, 100}));

  // Once measured, a short reading (a late tick followed by a quick one) is a value.
  r.m->readingSec = 0.5;
  r.tick(0.5);
  EXPECT_EQ(values[1].size(), 3u);
}

TEST(SamplerCaches, NamesAreReadOncePerPidAndForgottenWithIt) {
  Rig r;
  r.m->set(7, 1, 1);
  r.m->procs[7].comm = "api";
  r.m->procs[7].cmdline = "/srv/api --port 80";
  r.build(settings(3, 101, 101, 101, 101));
  std::vector<std::string> seen;
  r.onProc = [&](int64_t, const std::string& comm, const std::string& cmdline, double, double,
                 double) { seen.push_back(comm + "|" + cmdline); };
  for (int i = 0; i < 5; ++i) r.tick();
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.front(), "api|/srv/api --port 80");
  EXPECT_EQ(r.s->Names().Comm(7), "api");
  EXPECT_EQ(r.s->Names().Cmdline(7), "/srv/api --port 80");
  EXPECT_EQ(r.m->commReads, 1);
  EXPECT_EQ(r.m->cmdlineReads, 1);

  // A changed command line (an exec) is not re-read while the pid is tracked.
  r.m->procs[7].cmdline = "/srv/api-v2";
  r.tick();
  EXPECT_EQ(seen.back(), "api|/srv/api --port 80");

  // Reused within 30 s: the same handle, measured at once, names still cached.
  r.m->unlist(7);
  r.tick(10);
  r.m->set(7, 1, 1);
  auto before = seen.size();
  r.tick(10);
  EXPECT_EQ(seen.size(), before + 1);
  EXPECT_EQ(r.m->opens[7], 1);

  // Absent for longer than 30 s: forgotten; on return it starts over.
  r.m->unlist(7);
  r.tick(31);
  r.m->set(7, 1, 1);
  before = seen.size();
  r.tick();
  EXPECT_EQ(seen.size(), before) << "a pid listed anew contributes no hook call";
  EXPECT_EQ(r.m->opens[7], 2);
  r.tick();
  EXPECT_EQ(seen.back(), "api|/srv/api-v2");
  EXPECT_EQ(r.m->cmdlineReads, 2);

  // A pid the sampler does not track is read each time and not cached.
  r.m->procs[99].comm = "ghost";
  EXPECT_EQ(r.s->Names().Comm(99), "ghost");
  EXPECT_EQ(r.s->Names().Comm(99), "ghost");
  EXPECT_EQ(r.m->commReads, 4);
  EXPECT_EQ(r.s->Names().Cmdline(12345), "");
}

TEST(SamplerHooks, SystemHookOncePerTickWithTheTickValues) {
  Rig r;
  r.build(settings(3, 101, 101, 101, 101));
  std::vector<std::tuple<double, double, double>> calls;
  r.onSys = [&](double ts, double cpu, double mem) { calls.emplace_back(ts, cpu, mem); };
  r.m->sysCPU = 12.5;
  r.m->sysMem = 40;
  r.tick();
  r.m->sysMem = std::nullopt;
  r.tick();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], std::make_tuple(1001.0, 12.5, 40.0));
  EXPECT_EQ(calls[1], std::make_tuple(1002.0, 12.5, 0.0));
}

TEST(SamplerTopN, OrderTiesAndLimits) {
  Metrics m{{1, {10, 5, 10}}, {2, {30, 1, 30}}, {3, {10, 9, 10}}, {4, {20, 9, 20}}};
  EXPECT_EQ(Sampler::topN(m, 5, true), (std::vector<int64_t>{2, 4, 1, 3}));
  EXPECT_EQ(Sampler::topN(m, 2, true), (std::vector<int64_t>{2, 4}));
  EXPECT_EQ(Sampler::topN(m, 3, false), (std::vector<int64_t>{3, 4, 1}));
  EXPECT_TRUE(Sampler::topN({}, 5, true).empty());
  EXPECT_TRUE(Sampler::topN(m, 0, true).empty());
}

}  // namespace
}  // namespace vesk::sampler
