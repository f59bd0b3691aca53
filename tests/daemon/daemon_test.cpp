/*
 * Drives Daemon through DaemonRig, whose fake machine, fake incident steps and hand-set clocks
 * make each tick predictable. It covers per-kind cooldowns with their suppression logs and
 * counters, the order of collect, alert and push, and the meta.jsonl record. It also covers
 * preparing the incidents directory, service resolution, the daily retention cleanup, heartbeats
 * and sampler hooks. The log capture and telemetry counters are read after ticks run through
 * TickOnce or handleTrigger.
 */
#include "daemon/daemon.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "base/strings.h"
#include "daemon/daemon_rig.h"
#include "daemon/meta.h"
#include "logging/capture.h"
#include "telemetry/counters.h"

namespace vesk::daemon {
namespace {

using testing::readAll;

// Counts lines that contain part anywhere, not just lines equal to it.
int countLines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

// An incidents directory that cannot be listed counts as empty.
std::vector<std::string> incidentDirs(const DaemonRig& r) {
  auto names = base::listDir(r.cfg.Paths.LogDir + "/incidents");
  return names ? names.value() : std::vector<std::string>{};
}

// Incident directory names follow the wall clock: the trigger at the start, one 120 s later and
// one 300 s later give times ending 142233, 142433 and 142733.
TEST(DaemonCooldown, TracksEachKindFromItsAcceptance) {
  DaemonRig r;
  r.cfg.CooldownSec = 300;
  r.cfg.Sampling.WindowSec = 1;
  r.cfg.Thresholds.Process.CPUPercent = 50;
  r.cfg.Thresholds.System.MemPercent = 90;
  r.m->set(1, 80, 1);  // a process_cpu trigger on every tick
  int captures = 0;
  FakeSteps p;
  p.collect = [&](const model::TriggerEvent&, const std::string&, model::IncidentMeta meta) {
    ++captures;
    // Advances only the monotonic clock; the 180 s left at +120 shows the cooldown is counted from
    // acceptance, not from the end of the capture.
    r.mono += 30;  // a capture takes time; the cooldown runs from the acceptance
    return meta;
  };
  r.build(p);
  logging::Capture logs;

  const double t0 = r.mono, w0 = r.wall;
  auto at = [&](double sinceStart) {
    r.mono = t0 + sinceStart;
    r.wall = w0 + sinceStart;
  };

  r.d->TickOnce();  // 10:00:00 accepted; the capture takes 30 s
  EXPECT_EQ(captures, 1);

  // 300 s cooldown minus 120 s since acceptance gives the logged 180 s.
  at(120);  // 10:02:00: 180 s left, counted from the acceptance
  r.d->TickOnce();
  EXPECT_EQ(captures, 1);
  EXPECT_TRUE(logs.has("[I] trigger process_cpu suppressed by cooldown (180s left)"));

  // At the same moment, system_mem has no cooldown running, so it is captured although process_cpu
  // is suppressed.
  at(120);  // 10:02:00: another kind has its own cooldown
  r.m->sysMem = 95;
  r.d->TickOnce();
  EXPECT_EQ(captures, 2);
  r.m->sysMem = 10;

  // A difference exactly equal to the cooldown is accepted, so the bound is inclusive.
  at(300);  // 10:05:00: exactly the cooldown later, accepted again
  r.d->TickOnce();
  EXPECT_EQ(captures, 3);
  EXPECT_EQ(countLines(logs.lines(), "suppressed by cooldown"), 1);
  // The single suppressed process_cpu trigger yields one summary line when its cooldown ends.
  EXPECT_EQ(countLines(logs.lines(), "suppressed during the cooldown"), 1);
  auto dirs = incidentDirs(r);
  ASSERT_EQ(dirs.size(), 3u);
  EXPECT_EQ(dirs[0], "20240315-142233-process_cpu");
  EXPECT_EQ(dirs[1], "20240315-142433-system_mem");
  EXPECT_EQ(dirs[2], "20240315-142733-process_cpu");
}

// All three kinds fire on the same machine. Only one incident is taken per tick: system_cpu on
// tick 0, then process_cpu on tick 1 while system_cpu is suppressed, then process_mem on tick 2.
// Each suppression is counted, but logged only once per kind.
TEST(DaemonCooldown, AKindInItsCooldownHidesNoOther) {
  DaemonRig r;
  r.cfg.CooldownSec = 300;
  r.cfg.Sampling.WindowSec = 1;
  r.cfg.Thresholds.System.CPUPercent = 90;
  r.cfg.Thresholds.Process = {50, 50};
  r.m->sysCPU = 95;    // a busy machine throughout
  r.m->set(1, 80, 1);  // a CPU hog throughout
  // Process 2 uses little CPU; its memory is raised on tick 2 to make it a process_mem suspect.
  r.m->set(2, 5, 1);   // leaks from the third tick on
  std::vector<std::pair<std::string, std::vector<int64_t>>> taken;
  FakeSteps p;
  p.collect = [&](const model::TriggerEvent& ev, const std::string&, model::IncidentMeta meta) {
    taken.emplace_back(ev.Kind, ev.SuspectPIDs);
    return meta;
  };
  r.build(p);
  logging::Capture logs;
  telemetry::ResetCounters();

  for (int tick = 0; tick < 5; ++tick) {
    if (tick == 2) r.m->set(2, 5, 70);
    r.d->TickOnce();
    r.advance(1);
  }
  using Taken = std::pair<std::string, std::vector<int64_t>>;
  EXPECT_EQ(taken, (std::vector<Taken>{
                       {"system_cpu", {1, 2}}, {"process_cpu", {1}}, {"process_mem", {2}}}));
  // Ticks 1-4 pass over system_cpu, ticks 2-4 process_cpu, ticks 3-4 process_mem.
  int64_t suppressed = 0;
  for (const auto& c : telemetry::Counters())
    if (c.name == telemetry::kSuppressed) suppressed += static_cast<int64_t>(c.value);
  // 4 + 3 + 2 suppressed triggers, as listed in the comment above.
  EXPECT_EQ(suppressed, 9);
  EXPECT_EQ(countLines(logs.lines(), "suppressed by cooldown"), 3) << "once per kind";
  // process_mem was accepted on tick 2 and first suppressed one second later, on tick 3.
  EXPECT_TRUE(logs.has("[I] trigger process_mem suppressed by cooldown (299s left)"));
}

// When a cooldown ends, the number of triggers suppressed during it is logged before the next
// incident of that kind. No summary is logged for a kind that was never suppressed.
TEST(DaemonCooldown, ASummaryWhenTheCooldownEnds) {
  DaemonRig r;
  r.cfg.CooldownSec = 60;
  r.cfg.Sampling.WindowSec = 1;
  r.cfg.Thresholds.Process.CPUPercent = 50;
  r.cfg.Thresholds.System.MemPercent = 90;
  r.m->set(1, 80, 1);
  r.build();
  logging::Capture logs;

  // Fires only on the first tick, so system_mem is never suppressed.
  r.m->sysMem = 95;  // system_mem once, then never again
  r.d->TickOnce();
  r.m->sysMem = 10;
  for (int i = 0; i < 12; ++i) {  // process_cpu taken, then passed over 11 times
    r.advance(1);
    r.d->TickOnce();
  }
  EXPECT_EQ(countLines(logs.lines(), "suppressed during the cooldown"), 0);
  r.advance(49);  // 61 s after process_cpu was taken; system_mem's cooldown has ended too
  r.d->TickOnce();
  const auto lines = logs.lines();
  // The first suppression comes one second after process_cpu was accepted: 60 − 1 = 59 s left.
  EXPECT_EQ(countLines(lines, "[I] trigger process_cpu suppressed by cooldown (59s left)"), 1);
  EXPECT_EQ(countLines(lines, "suppressed by cooldown"), 1);
  EXPECT_EQ(countLines(lines, "suppressed during the cooldown"), 1) << "none for system_mem";
  auto summary = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("[I] 11 triggers of kind process_cpu suppressed during the cooldown") !=
           std::string::npos;
  });
  ASSERT_NE(summary, lines.end());
  auto trigger = std::find_if(summary, lines.end(), [](const std::string& l) {
    return l.find("TRIGGER process_cpu") != std::string::npos;
  });
  EXPECT_NE(trigger, lines.end()) << "the summary comes before the next incident";
  EXPECT_EQ(incidentDirs(r).size(), 3u);
}

// handleTrigger writes a "started" record before collect and runs alert and push after it, on the
// same directory. It logs a line led by the first suspect's pid and service. The final record must
// be one line, replaced rather than appended, with no temporary file left.
TEST(DaemonIncident, RecordLogAndStepOrder) {
  DaemonRig r;
  r.cfg.Services = {config::Service{"api-svc", "comm", "api", {}}};
  r.m->procs[1234].comm = "api";
  logging::Capture logs;

  std::vector<std::string> trace;
  std::string dirSeen, duringCollect;
  FakeSteps p;
  p.collect = [&](const model::TriggerEvent& ev, const std::string& dir, model::IncidentMeta m) {
    trace.push_back("collect");
    dirSeen = dir;
    duringCollect = readAll(dir + "/meta.jsonl");
    // All suspects are passed on, including one with no measurements.
    EXPECT_EQ(ev.SuspectPIDs.size(), 3u);
    // Resolves through the daemon, which matches the service configured for the comm "api".
    m.SuspectServices["1234"] = r.d->ResolveService(1234);
    saveMeta(dir, m);
    m.Status = "completed";
    m.ElapsedSec = 1.25;
    saveMeta(dir, m);
    return m;
  };
  p.alert = [&](const model::TriggerEvent&, const std::string& dir, const model::IncidentMeta& m) {
    trace.push_back("alert " + m.Status);
    EXPECT_EQ(dir, dirSeen);
  };
  p.push = [&](const std::string& dir) {
    trace.push_back("push");
    EXPECT_EQ(dir, dirSeen);
  };
  r.build(p);

  model::TriggerEvent ev;
  ev.Kind = "process_cpu";
  ev.Timestamp = kMarch15At142233 + 0.75;
  ev.SystemCPU = 12.5;
  ev.SystemMem = 40;
  // The suspect order is kept in the record and in the log line.
  ev.SuspectPIDs = {1234, 99, 5};  // 5 was not measured in the tick
  // Pid 7 has metrics but is not a suspect, so it is left out of the record; pid 5 is a suspect
  // without metrics and is stored with zeros.
  ev.ProcessMetrics = {{1234, {62.5, 1.5, 125}}, {99, {55, 0.25, 110}}, {7, {1, 1, 1}}};
  r.d->handleTrigger(ev);

  EXPECT_EQ(trace, (std::vector<std::string>{"collect", "alert completed", "push"}));
  EXPECT_EQ(dirSeen, r.cfg.Paths.LogDir + "/incidents/20240315-142233-process_cpu");
  EXPECT_TRUE(
      logs.has("[W] pid=1234 service=api-svc TRIGGER process_cpu sys_cpu=12.5 sys_mem=40.0 "
               "suspects=[1234 99 5]"));

  // Metrics keys sort as strings ("1234", "5", "99"), the timestamp keeps its fraction, and the
  // datetime is the local time of its whole second.
  const std::string seeded =
      R"({"kind":"process_cpu","timestamp":1710483753.75,"datetime":"2024-03-15T14:22:33",)"
      R"("hostname":)" +
      base::quote(r.d->Hostname()) +
      R"(,"system_cpu":12.5,"system_mem":40,"suspect_pids":[1234,99,5],)"
      R"("suspect_metrics":{"1234":{"cpu":62.5,"mem":1.5,"raw_cpu":125},)"
      R"("5":{"cpu":0,"mem":0,"raw_cpu":0},"99":{"cpu":55,"mem":0.25,"raw_cpu":110}},)"
      R"("suspect_langs":{},"suspect_services":{},"suspect_hotspots":{},"status":"started"})"
      "\n";
  EXPECT_EQ(duringCollect, seeded);

  const std::string final = readAll(dirSeen + "/meta.jsonl");
  // Two saves inside collect and the daemon's own saves still leave one line, so each save
  // replaces the file.
  EXPECT_EQ(std::count(final.begin(), final.end(), '\n'), 1) << final;
  EXPECT_NE(final.find(R"("suspect_services":{"1234":"api-svc"},"suspect_hotspots":{},)"
                       R"("status":"completed","elapsed_sec":1.25})"),
            std::string::npos)
      << final;
  EXPECT_FALSE(base::pathExists(dirSeen + "/meta.jsonl.tmp"));
}

// A trigger without suspects is logged with "(no suspect)" and still gets a directory and record;
// unset collect and alert steps leave it unchanged.
TEST(DaemonIncident, NoSuspectStillGivesAnIncident) {
  DaemonRig r;
  int steps = 0;
  FakeSteps p;
  p.push = [&](const std::string&) { ++steps; };  // collect and alert unset: skipped
  r.build(p);
  logging::Capture logs;
  model::TriggerEvent ev{"system_mem", kMarch15At142233, 3, 97.5, {}, {}};
  r.d->handleTrigger(ev);
  EXPECT_TRUE(logs.has("[W] TRIGGER system_mem sys_cpu=3.0 sys_mem=97.5 (no suspect)"));
  EXPECT_EQ(steps, 1);
  std::string meta = readAll(r.d->IncidentsDir() + "/20240315-142233-system_mem/meta.jsonl");
  EXPECT_NE(meta.find(R"("suspect_pids":[],"suspect_metrics":{},"suspect_langs":{},)"),
            std::string::npos)
      << meta;
}

// A plain file where the incidents directory belongs makes mkdir fail. The trigger is dropped
// before any step runs and counted as a capture failure, but its cooldown still starts: one second
// later, 299 s are left.
TEST(DaemonIncident, UncreatableDirectoryDropsTheTriggerButNotItsCooldown) {
  DaemonRig r;
  r.cfg.Sampling.WindowSec = 1;
  r.cfg.Thresholds.System.CPUPercent = 50;
  r.m->sysCPU = 99;
  EXPECT_TRUE(base::mkdirAll(r.cfg.Paths.LogDir).ok());
  EXPECT_TRUE(
      base::writeFileWhole(r.cfg.Paths.LogDir + "/incidents", "a file where the directory belongs")
          .ok());
  int steps = 0;
  FakeSteps p;
  p.collect = [&](const model::TriggerEvent&, const std::string&, model::IncidentMeta m) {
    ++steps;
    return m;
  };
  p.alert = [&](const model::TriggerEvent&, const std::string&, const model::IncidentMeta&) {
    ++steps;
  };
  p.push = [&](const std::string&) { ++steps; };
  r.build(p);
  logging::Capture logs;
  telemetry::ResetCounters();
  r.d->TickOnce();
  EXPECT_TRUE(logs.hasSubstring("[E] mkdir incident dir failed: "));
  EXPECT_EQ(steps, 0);
  auto counters = telemetry::Counters();
  // Only the failure counter exists; no counter for a captured incident was added.
  ASSERT_EQ(counters.size(), 1u);  // a capture failure, not a captured incident
  EXPECT_EQ(counters[0].name, telemetry::kCaptureFailed);
  EXPECT_EQ(counters[0].labels, (telemetry::Labels{{"kind", "system_cpu"}}));
  r.advance(1);
  r.d->TickOnce();
  EXPECT_TRUE(logs.hasSubstring("[I] trigger system_cpu suppressed by cooldown (299s left)"));
}

// An exception thrown by collect is logged as an error, and push still runs for the incident.
TEST(DaemonIncident, StepExceptionsAreLoggedAndTheLoopGoesOn) {
  DaemonRig r;
  bool pushed = false;
  FakeSteps p;
  p.collect = [](const model::TriggerEvent&, const std::string&,
                 model::IncidentMeta) -> model::IncidentMeta {
    throw std::runtime_error("collector exploded");
  };
  p.push = [&](const std::string&) { pushed = true; };
  r.build(p);
  logging::Capture logs;
  r.d->handleTrigger(model::TriggerEvent{"system_cpu", kMarch15At142233, 99, 1, {}, {}});
  EXPECT_TRUE(logs.has("[E] incident collection failed: collector exploded"));
  EXPECT_TRUE(pushed);
}

// saveMeta replaces the record with one line. When the temporary file cannot be created, here
// because a directory takes its name, it logs a warning and the old record stays as it was.
TEST(DaemonMeta, ReplacesTheRecordAndKeepsItOnFailure) {
  testing::TempDir dir;
  model::IncidentMeta m;
  m.Kind = "process_mem";
  m.Status = "started";
  saveMeta(dir.path(), m);
  m.Status = "completed";
  m.Degraded = true;
  saveMeta(dir.path(), m);
  std::string text = readAll(dir.file("meta.jsonl"));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_NE(text.find(R"("status":"completed","degraded":true})"), std::string::npos) << text;

  // The temporary file cannot be written: a warning, and the record stays.
  std::filesystem::create_directory(dir.file("meta.jsonl.tmp"));
  logging::Capture logs;
  m.Status = "lost";
  // The save of status "lost" fails, so the file must still equal the completed record read above.
  saveMeta(dir.path(), m);
  EXPECT_TRUE(logs.hasSubstring("[W] write meta.jsonl failed: "));
  EXPECT_EQ(readAll(dir.file("meta.jsonl")), text);
}

// PrepareIncidentsDir creates the directory with mode 0700 and narrows existing ones to 0700,
// logging how many incident directories it changed. A call with nothing to change logs nothing.
// When run as root, a directory owned by another uid is refused with an error and left unchanged.
TEST(PrepareIncidentsDir, CreatesItPrivateTightensEarlierOnesAndRefusesForeignOnes) {
  testing::TempDir dir;
  const std::string incidents = dir.file("log/incidents");
  ASSERT_TRUE(PrepareIncidentsDir(incidents).ok());
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
  };
  EXPECT_EQ(modeOf(incidents), 0700u);

  // As an earlier version left them: the directory and two incidents 0755.
  ASSERT_EQ(::chmod(incidents.c_str(), 0755), 0);
  for (const char* name : {"/20240101-000000-mem", "/20240102-000000-cpu"})
    ASSERT_TRUE(base::mkdirAll(incidents + name, 0755).ok());
  // Already 0700, so it is not counted: the log reports 2 earlier directories, not 3.
  ASSERT_TRUE(base::mkdirAll(incidents + "/20240103-000000-io", 0700).ok());
  {
    logging::Capture log;
    ASSERT_TRUE(PrepareIncidentsDir(incidents).ok());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "[I] incident directory " + incidents + " made private (mode 0700)",
                               "[I] 2 earlier incident directories made private (mode 0700)"}));
  }
  for (const char* name : {"", "/20240101-000000-mem", "/20240102-000000-cpu"})
    EXPECT_EQ(modeOf(incidents + name), 0700u) << name;
  {
    logging::Capture log;
    ASSERT_TRUE(PrepareIncidentsDir(incidents).ok());
    EXPECT_TRUE(log.lines().empty());  // nothing left to change, nothing said
  }

  // chown to another uid needs root, so the ownership check runs only as root.
  if (::geteuid() != 0) return;
  ASSERT_EQ(::chown(incidents.c_str(), 65534, 65534), 0);  // another user's: not changed
  Status err = PrepareIncidentsDir(incidents);
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error(), incidents + " is owned by uid 65534, not 0");
}

// ResolveService first tries the configured services, matching by command line or by process name.
// With no match it falls back to the process name, and to "unknown" when the name is empty.
TEST(DaemonServices, ResolvedFromTheSamplerNames) {
  struct Case {
    const char* name;
    std::string comm, cmdline, want;
  };
  // Each case gets its own pid, counting up from 100, in table order.
  const Case cases[] = {
      {"matched by command line", "python3", "python3 /srv/billing/main.py", "billing"},
      {"matched by process name", "gateway", "/opt/gw/bin/run", "gw"},
      {"process name when nothing matches", "sshd", "sshd: root", "sshd"},
      {"unknown without a name", "", "", "unknown"},
  };
  DaemonRig r;
  r.cfg.Services = {config::Service{"billing", "cmdline", "/srv/billing", {}},
                    config::Service{"gw", "comm", "gateway", {}}};
  int64_t pid = 100;
  for (const auto& c : cases) {
    r.m->procs[pid].comm = c.comm;
    r.m->procs[pid].cmdline = c.cmdline;
    r.m->listed.push_back(pid++);
  }
  r.build();
  pid = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.d->ResolveService(pid++), c.want);
  }
}

// Replaces both retention walks with recorders. The incidents walk reports two removed directories
// and the central walk four.
struct CleanupRig : DaemonRig {
  std::vector<std::string> calls;
  logging::Capture logs;

  void buildWithWalks() {
    FakeSteps p;
    p.cleanupIncidents = [this](const std::string& dir, int64_t days) {
      calls.push_back("incidents " + dir.substr(dir.rfind('/') + 1) + " " + base::itoa(days));
      return std::vector<std::string>{"20240301-010101-system_cpu", "20240302-020202-process_mem"};
    };
    p.cleanupCentral = [this](const std::string& root, int64_t days) {
      calls.push_back("aggregated " + root + " " + base::itoa(days));
      return int64_t{4};
    };
    build(p);
  }
  // Runs maybeCleanup at local hh:mm:ss of 15 March 2024 (day 0) or a later day.
  void at(int day, int h, int mi, int s) {
    // Subtracts 14:22:33 from the rig's wall time to reach local midnight of day 0, then adds the
    // day and time asked for.
    wall = kMarch15At142233 - (14 * 3600 + 22 * 60 + 33) + day * 86400 + h * 3600 + mi * 60 + s;
    d->maybeCleanup();
  }
  // Counts runs by the incidents walk, which every cleanup performs.
  int runs() const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [](const std::string& c) {
      return c.rfind("incidents ", 0) == 0;
    }));
  }
};

// Cleanup runs at most once per local date, and only within the configured minute. 23:58:59 is too
// early, 23:59:05 runs, 23:59:30 on the same date does not, 00:00 the next day is outside the
// minute, and 23:59:59 that day runs again.
TEST(DaemonCleanup, OncePerDateDuringTheConfiguredMinute) {
  CleanupRig r;
  r.cfg.Retention.CleanupAt = "23:59";
  r.cfg.Retention.Days = 5;
  r.buildWithWalks();
  r.at(0, 23, 58, 59);
  EXPECT_EQ(r.runs(), 0);
  r.at(0, 23, 59, 5);
  EXPECT_EQ(r.runs(), 1);
  r.at(0, 23, 59, 30);
  r.at(1, 0, 0, 0);
  EXPECT_EQ(r.runs(), 1);
  r.at(1, 23, 59, 59);
  EXPECT_EQ(r.runs(), 2);
  EXPECT_EQ(r.calls[0], "incidents incidents 5");
  EXPECT_EQ(countLines(r.logs.lines(), "[I] retention removed 2 dirs"), 2);
  EXPECT_EQ(countLines(r.logs.lines(), "aggregated"), 0) << "aggregation is off";

  // The date of the last run is not kept: a restart within the minute runs again.
  r.buildWithWalks();
  // A fresh daemon does not know the earlier run, so the same minute of day 0 runs a third time.
  r.at(0, 23, 59, 30);
  EXPECT_EQ(r.runs(), 3);
}

TEST(DaemonCleanup, CleanupAtParsing) {
  struct Case {
    const char* at;
    int hour, minute;
  };
  // Hour and minute fall back to 3 and 0 independently when they do not parse; "x:30" keeps 30 and
  // "7:xx" keeps 7. Parsing stops after the minute, so seconds and trailing text are ignored.
  const Case cases[] = {
      {"03:00", 3, 0}, {"3", 3, 0},           {"bogus", 3, 0},      {" 4: 05", 4, 5},
      {"x:30", 3, 30}, {"7:xx", 7, 0},        {"12:34:56", 12, 34}, {"1:2", 1, 2},
      {"", 3, 0},      {"22:15junk", 22, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at);
    CleanupRig r;
    r.cfg.Retention.CleanupAt = c.at;
    r.buildWithWalks();
    // Minute 0 checks the minute after and others the minute before, so the checked minute stays
    // within the same hour.
    int off = c.minute == 0 ? 1 : -1;  // the minute next to it does nothing
    r.at(0, c.hour, c.minute + off, 0);
    EXPECT_EQ(r.runs(), 0);
    r.at(0, c.hour, c.minute, 42);
    EXPECT_EQ(r.runs(), 1);
  }
}

// The central walk runs only with aggregation enabled and a non-empty central path. Both walks use
// the default retention of 7 days, and the default 03:00 cleanup time makes 3:00:00 run.
TEST(DaemonCleanup, AggregatedWalkNeedsAggregationAndAPath) {
  for (bool withPath : {true, false}) {
    CleanupRig r;
    r.cfg.Aggregate.Enabled = true;
    r.cfg.Aggregate.CentralPath = withPath ? "/srv/agg" : "";
    r.buildWithWalks();
    r.at(0, 3, 0, 0);
    if (withPath) {
      EXPECT_EQ(r.calls,
                (std::vector<std::string>{"incidents incidents 7", "aggregated /srv/agg 7"}));
      EXPECT_TRUE(r.logs.has("[I] aggregated retention removed 4 date dirs"));
    } else {
      EXPECT_EQ(r.calls, (std::vector<std::string>{"incidents incidents 7"}));
    }
  }
}

// The heartbeat comes every 60 ticks, at ticks 60 and 120: 119 ticks log one, the 120th a second.
// It reports the number of tracked processes.
TEST(DaemonLoop, HeartbeatEverySixtyTicks) {
  DaemonRig r;
  r.m->set(1, 1, 1);
  r.m->set(2, 1, 1);
  r.build();
  logging::Capture logs;
  for (int i = 0; i < 119; ++i) r.d->TickOnce();
  EXPECT_EQ(countLines(logs.lines(), "heartbeat"), 1);
  EXPECT_TRUE(logs.has("[I] heartbeat sys sample ok, tracked procs=2"));
  r.d->TickOnce();
  EXPECT_EQ(countLines(logs.lines(), "heartbeat"), 2);
}

TEST(DaemonLoop, HooksReachTheSampler) {
  DaemonRig r;
  r.m->set(3, 40, 2);
  r.m->procs[3].comm = "w";
  int sys = 0, proc = 0;
  sampler::Hooks hooks;
  hooks.sys = [&](double, double, double) { ++sys; };
  hooks.proc = [&](int64_t pid, const std::string& comm, const std::string&, double, double,
                   double) {
    EXPECT_EQ(pid, 3);
    EXPECT_EQ(comm, "w");
    ++proc;
  };
  r.build({}, std::move(hooks));
  r.d->TickOnce();
  r.d->TickOnce();
  EXPECT_EQ(sys, 2);
  EXPECT_EQ(proc, 2);
}

// With a system CPU threshold of 0, the first tick on the real /proc fires system_cpu. The rig's
// unset collect step returns the record unchanged, so it stays "started".
TEST(DaemonLoop, RealSamplerOverRealProc) {
  DaemonRig r;
  r.cfg.Sampling.WindowSec = 1;
  r.cfg.Thresholds.System.CPUPercent = 0;  // fires on the first tick
  const sampler::Settings set{
      r.cfg.Sampling.IntervalSec, r.cfg.Sampling.WindowSec, 0, 101, 101, 101};
  // Uses the rig's steps with nothing set, so the incident only creates its directory and record.
  Daemon d(r.cfg, sampler::Sampler::New(set, {}, sampler::NameCache::OverProc()), r.steps);
  // Processes listed at construction are measured a whole interval later.
  ::sleep(1);
  d.TickOnce();
  auto dirs = base::listDir(d.IncidentsDir());
  ASSERT_TRUE(dirs);
  ASSERT_EQ(dirs->size(), 1u);
  auto meta =
      model::ParseIncidentMeta(readAll(d.IncidentsDir() + "/" + dirs->front() + "/meta.jsonl"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Kind, "system_cpu");
  EXPECT_EQ(meta->Status, "started");
  EXPECT_FALSE(meta->SuspectPIDs.empty());
  // The test process runs the loop and is kept out of the suspects.
  EXPECT_EQ(std::count(meta->SuspectPIDs.begin(), meta->SuspectPIDs.end(), ::getpid()), 0)
      << "this process runs the loop";
}

}  // namespace
}  // namespace vesk::daemon
