// history.csv of an incident captured by the real incident steps over a scripted
// machine: the seconds before the trigger, from the flight recorder.

#include "daemon/history.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/capture_steps.h"
#include "daemon/daemon_rig.h"

namespace vesk::daemon {
namespace {

// Evidence tasks that write nothing: only the steps' own files appear.
struct NoEvidence final : EvidenceTasks {
  evidence::LangResult DetectLang(int64_t, const std::map<std::string, std::string>&) override {
    return {"native", ""};
  }
  void System(const std::string&) override {}
  void Top(const std::string&, int64_t) override {}
  void Proc(const std::string&, const std::vector<int64_t>&) override {}
  void Net(const std::string&) override {}
  void IO(const std::string&, const std::vector<int64_t>&) override {}
  void Threads(const std::string&, int64_t) override {}
  void Native(const std::string&, int64_t) override {}
  void Samples(const std::string&, int64_t, int64_t) override {}
  void Go(const std::string&, int64_t, const std::string&, int64_t, int64_t) override {}
  void PyDump(const std::string&, int64_t) override {}
  void PyFlame(const std::string&, int64_t, int64_t) override {}
};

struct Capture {
  DaemonRig r;
  std::shared_ptr<sampler::FlightRecorder> rec;
  std::unique_ptr<CaptureSteps> steps;

  // recorder false: the flight recorder is off, as with incident.history_sec 0.
  explicit Capture(bool recorder) {
    r.cfg.Incident.HistorySec = 5;
    r.cfg.Sampling.WindowSec = 2;
    r.cfg.Thresholds.Process.CPUPercent = 50;
    r.cfg.Collection.TotalTimeoutSec = 1;
    if (recorder)
      rec = std::make_shared<sampler::FlightRecorder>(
          sampler::FlightRecorder::FramesFor(r.cfg.Incident.HistorySec, 1));
    steps =
        std::make_unique<CaptureSteps>(r.cfg, sampler::NameCache::OverProc("/nonexistent"), rec,
                                       nullptr, nullptr, nullptr, std::make_shared<NoEvidence>());
    r.build({}, {}, steps.get());
    r.d->Sampler().SetRecorder(rec);
  }

  // Ticks once a second until the first incident; its directory, or "" after 20 ticks.
  std::string runToIncident(const std::function<void(int tick)>& script) {
    for (int tick = 1; tick <= 20; ++tick) {
      script(tick);
      r.advance(1);
      r.d->TickOnce();
      auto names = base::listDir(r.d->IncidentsDir());
      if (names && !names.value().empty()) return r.d->IncidentsDir() + "/" + names.value()[0];
    }
    return "";
  }
};

TEST(IncidentHistory, TheSecondsBeforeTheTriggerWithTheBusyAndTheLarge) {
  Capture c(true);
  c.r.m->memTotalKB = 2000000;
  c.r.m->sysMem = 50;
  c.r.m->set(10, 5, 1);  // turns busy at tick 8; the trigger fires at tick 9
  c.r.m->procs[10].comm = "worker";
  c.r.m->set(11, 0, 30);  // idle but large
  c.r.m->procs[11].comm = "db,main";
  c.r.m->set(12, 0, 0);  // neither: never recorded
  const std::string dir = c.runToIncident([&](int tick) {
    c.r.m->sysCPU = tick * 10;
    if (tick == 8) c.r.m->procs[10].rawCPU = 80;
  });
  ASSERT_NE(dir, "");
  const auto t = [&](int tick) {
    return base::itoa(static_cast<int64_t>(kMarch15At142233) + tick);
  };
  ASSERT_EQ(dir.substr(dir.size() - 11), "process_cpu");

  // history_sec 5: the ticks 5..9, the trigger's own included.
  std::string want = "time,pid,comm,cpu_pct,rss_kb\n";
  for (int tick = 5; tick <= 9; ++tick) {
    want += t(tick) + ",0,(system)," + base::itoa(tick * 10) + ".0,1000000\n";
    want += t(tick) + ",10,worker," + (tick >= 8 ? "80.0" : "5.0") + ",20000\n";
    want += t(tick) + ",11,\"db,main\",0.0,600000\n";
  }
  auto csv = base::readFile(dir + "/history.csv");
  ASSERT_TRUE(csv) << csv.error();
  EXPECT_EQ(csv.value(), want);

  // Among the evidence the repair advice lists.
  EXPECT_TRUE(base::contains(base::readFile(dir + "/repair.md").valueOr(""), "- `history.csv`"));
}

TEST(IncidentHistory, NoFileWhenTheRecorderIsOff) {
  Capture c(false);
  c.r.m->set(10, 80, 1);
  const std::string dir = c.runToIncident([](int) {});
  ASSERT_NE(dir, "");
  EXPECT_TRUE(base::pathExists(dir + "/meta.jsonl"));
  EXPECT_FALSE(base::pathExists(dir + "/history.csv"));
}

}  // namespace
}  // namespace vesk::daemon
