#include "leak/detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/host.h"
#include "base/round.h"
#include "logging/capture.h"

namespace vesk::leak {
namespace {

struct Options {
  int64_t windowMin = 30;
  int64_t minSamples = 60;
  double memTh = 0.5;
  double cpuTh = 0.5;
  double minR2 = 0.5;
  bool notify = true;
};

std::shared_ptr<const config::Config> makeConfig(const Options& o = {}) {
  auto c = std::make_shared<config::Config>();
  c->Services = {{"api", "cmdline", "api-server", {}},
                 {"worker", "comm", "wrk", {}},
                 {"blank", "comm", "", {}}};
  c->Leak = {true, o.windowMin, o.minSamples, o.memTh, o.cpuTh, o.minR2, o.notify};
  return c;
}

struct Sent {
  std::vector<std::string> texts;
  notifier::Send fn() {
    return [this](notifier::Message m) {
      EXPECT_EQ(m.source, notifier::Source::Leak);
      EXPECT_EQ(m.title.rfind(base::hostName() + ": ", 0), 0u) << m.title;
      EXPECT_FALSE(m.mail);
      EXPECT_TRUE(m.webhookJSON.empty());
      texts.push_back(m.markdown);
    };
  }
};

LeakStatus statusOf(const Detector& d, const std::string& service) {
  for (const auto& s : d.Statuses())
    if (s.Service == service) return s;
  ADD_FAILURE() << "no status for " << service;
  return {};
}

TEST(Linreg, DegenerateAndExactFits) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> xs, ys;
    double slope, r2;
  } cases[] = {
      {"empty", {}, {}, 0, 0},
      {"one point", {1}, {5}, 0, 0},
      {"same x", {3, 3}, {1, 2}, 0, 0},
      {"flat y", {0, 1, 2}, {4, 4, 4}, 0, 0},
      {"exact line", {0, 1, 2}, {1, 3, 5}, 2, 1},
      {"falling line", {0, 1, 2, 3}, {6, 4, 2, 0}, -2, 1},
  };
  for (const auto& c : cases) {
    auto [slope, r2] = linreg(c.xs, c.ys);
    EXPECT_DOUBLE_EQ(slope, c.slope) << c.name;
    EXPECT_DOUBLE_EQ(r2, c.r2) << c.name;
  }
  // A NaN poisons the sums; the fit then reports no correlation.
  auto [slope, r2] = linreg({0, 1, 2}, {1, nan, 3});
  EXPECT_TRUE(std::isnan(slope));
  EXPECT_EQ(r2, 0);
}

TEST(Detector, OnlyConfiguredServicesWithNonEmptyPatternsAreTracked) {
  Detector d(makeConfig(), nullptr);
  d.Observe("bash", "bash -c true", 1, 1, 100);  // matches nothing
  d.Observe("x", "", 1, 1, 100);                 // the blank pattern never matches
  d.Observe("java", "java wrk.jar", 1, 1, 100);  // worker matches on comm only
  EXPECT_TRUE(d.Statuses().empty());

  d.Observe("wrk", "", 1, 1, 100);
  d.Observe("node", "/usr/bin/api-server --port 1", 1, 1, 101);
  auto all = d.Statuses();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Service, "api");
  EXPECT_EQ(all[0].Samples, 1);
  EXPECT_EQ(all[0].UpdatedTS, 101);
  EXPECT_EQ(all[1].Service, "worker");
}

TEST(Detector, SamplesThatAreNotNumbersAreIgnored) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  Detector d(makeConfig({.minSamples = 2}), nullptr);
  d.Observe("wrk", "", 1, 1, 0);
  d.Observe("wrk", "", nan, 1, 60);
  d.Observe("wrk", "", 1, inf, 60);
  d.Observe("wrk", "", 1, 1, nan);
  d.Observe("wrk", "", 1, 2, 60);
  LeakStatus s = statusOf(d, "worker");
  EXPECT_EQ(s.Samples, 2);
  EXPECT_EQ(s.Mem.Slope, 1);
  EXPECT_EQ(s.CPU.Slope, 0);
}

// The notice is handed over after the lock is released, with the leak already set:
// a send that reads the detector (as a console request would) neither deadlocks
// nor sees the old status.
TEST(Detector, SendsTheNoticeOutsideTheLockAfterTheStatusIsSet) {
  std::unique_ptr<Detector> d;
  std::vector<bool> leakingSeen;
  d = std::make_unique<Detector>(
      makeConfig({.windowMin = 1, .minSamples = 2, .minR2 = 1}),
      [&](notifier::Message) { leakingSeen.push_back(statusOf(*d, "worker").Mem.Leaking); });
  d->Observe("wrk", "", 1, 1, 0);
  d->Observe("wrk", "", 1, 2, 60);
  EXPECT_EQ(leakingSeen, std::vector<bool>{true});
}

// Memory rising by one point per minute, one sample per second, CPU flat.
TEST(Detector, LinearGrowthIsAnnouncedOnceWhenTheWindowFillsUp) {
  struct Case {
    bool notifyFlag;
    bool withCallback;
    size_t notifications;
  } cases[] = {{true, true, 1}, {false, true, 0}, {true, false, 0}};
  for (const auto& c : cases) {
    logging::Capture log;
    Sent sent;
    Detector d(makeConfig({.notify = c.notifyFlag}), c.withCallback ? sent.fn() : nullptr);
    const double t0 = 1700000000;
    for (int i = 0; i < 59; i++) {
      d.Observe("node", "api-server", 5, 10 + i / 60.0, t0 + i);
      LeakStatus s = statusOf(d, "api");
      ASSERT_EQ(s.Samples, i + 1);
      ASSERT_EQ(s.Mem.Slope, 0);
      ASSERT_EQ(s.Mem.R2, 0);
      ASSERT_EQ(s.Mem.Current, 0);
      ASSERT_FALSE(s.Mem.Leaking);
    }
    d.Observe("node", "api-server", 5, 10 + 59 / 60.0, t0 + 59);
    LeakStatus s = statusOf(d, "api");
    EXPECT_EQ(s.Samples, 60);
    EXPECT_EQ(s.Mem.Slope, 1);
    EXPECT_EQ(s.Mem.R2, 1);
    EXPECT_EQ(s.Mem.Current, 10.98);
    EXPECT_TRUE(s.Mem.Leaking);
    EXPECT_EQ(s.Mem.SinceTS, t0 + 59);
    EXPECT_EQ(s.CPU.Slope, 0);
    EXPECT_EQ(s.CPU.R2, 0);
    EXPECT_EQ(s.CPU.Current, 5);
    EXPECT_FALSE(s.CPU.Leaking);
    EXPECT_EQ(s.CPU.SinceTS, 0);

    for (int i = 60; i < 120; i++) d.Observe("node", "api-server", 5, 10 + i / 60.0, t0 + i);
    s = statusOf(d, "api");
    EXPECT_TRUE(s.Mem.Leaking);
    EXPECT_EQ(s.Mem.SinceTS, t0 + 59);

    EXPECT_EQ(log.lines(), std::vector<std::string>{"[W] LEAK suspected: service=api metric=内存 "
                                                    "slope=1.000%/min r2=1.00 current=11.0%"});
    ASSERT_EQ(sent.texts.size(), c.notifications);
    if (c.notifications) {
      EXPECT_EQ(sent.texts[0],
                "## [vesk] 疑似泄漏\n- 服务: `api`\n- 指标: 内存\n- 增长斜率: 1.000%/分钟 "
                "(R²=1.00)\n- 当前值: 11.0%");
    }
  }
}

// Two-point windows make every fit exact, so each step is easy to follow.
TEST(Detector, TransitionsBoundariesAndEviction) {
  logging::Capture log;
  Sent sent;
  Detector d(makeConfig({.windowMin = 1, .minSamples = 2, .minR2 = 1}), sent.fn());
  struct Step {
    double ts, cpu, mem;
    int64_t samples;
    double memSlope, memR2;
    bool memLeaking;
    double memSince;
    size_t notifications;
  } steps[] = {
      {0, 1, 0, 1, 0, 0, false, 0, 0},
      // slope exactly at the 0.5 threshold and r² exactly at min_r2: leaking
      {60, 1, 0.5, 2, 0.5, 1, true, 60, 1},
      // the point at 60 is exactly one window old and stays; flat: 0 and 0
      {120, 1, 0.5, 2, 0, 0, false, 0, 1},
      // rises again: a new announcement with a new since_ts
      {180, 1, 1.5, 2, 1, 1, true, 180, 2},
      // a gap longer than the window leaves one point; the trends stay as they were
      {400, 1, 0, 1, 1, 1, true, 180, 2},
      // two points with one time stamp: no fit
      {400, 1, 9, 2, 0, 0, false, 0, 2},
  };
  for (const auto& st : steps) {
    d.Observe("wrk", "", st.cpu, st.mem, st.ts);
    LeakStatus s = statusOf(d, "worker");
    SCOPED_TRACE(st.ts);
    EXPECT_EQ(s.Samples, st.samples);
    EXPECT_EQ(s.Mem.Slope, st.memSlope);
    EXPECT_EQ(s.Mem.R2, st.memR2);
    EXPECT_EQ(s.Mem.Leaking, st.memLeaking);
    EXPECT_EQ(s.Mem.SinceTS, st.memSince);
    EXPECT_EQ(sent.texts.size(), st.notifications);
    EXPECT_FALSE(s.CPU.Leaking);
  }
  EXPECT_EQ(log.lines().size(), 2u);
}

TEST(Detector, NegativeSlopesRoundOnTheirMagnitude) {
  Detector d(makeConfig({.minSamples = 2}), nullptr);
  d.Observe("wrk", "", 0, 0, 0);
  d.Observe("wrk", "", -0.00126, 2.345, 60);
  LeakStatus s = statusOf(d, "worker");
  EXPECT_EQ(s.CPU.Slope, -0.0013);
  EXPECT_EQ(s.CPU.Current, -0.0);
  EXPECT_EQ(s.Mem.Current, 2.35);
  EXPECT_FALSE(s.CPU.Leaking);
}

// The detector fits cpu and mem together in one pass; the result must be the
// one linreg gives for each list on its own, also with interleaved processes and
// a window that has evicted points.
TEST(Detector, CombinedFitMatchesLinregAndProcessesShareOneWindow) {
  Detector d(makeConfig({.windowMin = 2, .minSamples = 5}), nullptr);
  std::vector<std::array<double, 3>> window;  // ts, cpu, mem
  unsigned seed = 7;
  auto noise = [&] {
    seed = seed * 1103515245 + 12345;
    return static_cast<double>((seed >> 16) % 1000) / 997.0;
  };
  for (int i = 0; i < 400; i++) {
    double ts = 1000 + i * 0.5;
    double cpu = 20 + i * 0.01 + noise();
    double mem = 50 - i * 0.003 + noise() * 0.1;
    d.Observe(i % 2 ? "wrk" : "wrk2", "", cpu, mem, ts);  // two processes of one service
    window.push_back({ts, cpu, mem});
  }
  while (window.front()[0] < window.back()[0] - 120) window.erase(window.begin());
  std::vector<double> xs, cpus, mems;
  for (const auto& p : window) {
    xs.push_back((p[0] - window.front()[0]) / 60);
    cpus.push_back(p[1]);
    mems.push_back(p[2]);
  }
  auto [cs, cr] = linreg(xs, cpus);
  auto [ms, mr] = linreg(xs, mems);
  LeakStatus s = statusOf(d, "worker");
  EXPECT_EQ(s.Samples, static_cast<int64_t>(window.size()));
  EXPECT_EQ(s.CPU.Slope, base::round4(cs));
  EXPECT_EQ(s.CPU.R2, base::round4(cr));
  EXPECT_EQ(s.Mem.Slope, base::round4(ms));
  EXPECT_EQ(s.Mem.R2, base::round4(mr));
  EXPECT_EQ(s.CPU.Current, base::round2(window.back()[1]));
}

TEST(Detector, StatusesAreCopiesAndSerialiseInDeclaredOrder) {
  Detector d(makeConfig({.minSamples = 2}), nullptr);
  d.Observe("wrk", "", 1, 0, 10);
  d.Observe("wrk", "", 1, 1.5, 70);
  auto list = d.Statuses();
  ASSERT_EQ(list.size(), 1u);
  list[0].Samples = 99;
  EXPECT_EQ(d.Statuses()[0].Samples, 2);
  EXPECT_EQ(ToJSON(d.Statuses()),
            "[{\"service\":\"worker\",\"samples\":2,"
            "\"cpu\":{\"slope\":0,\"r2\":0,\"current\":1,\"leaking\":false,\"since_ts\":0},"
            "\"mem\":{\"slope\":1.5,\"r2\":1,\"current\":1.5,\"leaking\":true,\"since_ts\":70},"
            "\"updated_ts\":70}]");
  EXPECT_EQ(ToJSON(std::vector<LeakStatus>{}), "[]");
}

}  // namespace
}  // namespace vesk::leak
