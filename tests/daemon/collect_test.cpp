/*
 * Exercises collectIncident, which starts evidence tasks for an incident and returns its finished
 * record, against fake and real collectors. The fakes log each call with its arguments into a
 * shared Recorder, guarded by one mutex, because the tasks run concurrently; calls are sorted
 * before comparing. The table test sets the language of each suspect, the incident kind and the
 * system memory, then checks which tasks ran, the stored record and the log lines. Other tests
 * cover elapsed-time rounding, throwing collectors, the total time-out and a run against real
 * processes.
 */
#include "daemon/collect.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/fs.h"
#include "base/strings.h"
#include "command/runner.h"
#include "evidence/files.h"
#include "logging/capture.h"
#include "sampler/names.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::daemon {
namespace {

using testing::readAll;
using testing::TempDir;

// Gives each limit a distinct value so it can be recognised in the call strings: "top 7", three
// suspects examined, pprof 30 and perf 20 in "go ... 30 20", perf 20 in "samples", and py-spy 10
// in "pyflame".
config::Config defaults() {
  config::Config c;
  config::ApplyDefaults(c);
  c.Collection.TopNProcesses = 7;
  c.Collection.MaxSuspectPids = 3;
  c.Collection.PprofProfileSeconds = 30;
  c.Collection.PerfRecordDuration = 20;
  c.Collection.PySpyRecordDuration = 10;
  c.Collection.TotalTimeoutSec = 30;
  return c;
}

// Builds the record collectIncident receives, still "started" and without languages, services or
// hotspots, which collectIncident is expected to fill in.
model::IncidentMeta seed(const model::TriggerEvent& e) {
  model::IncidentMeta m;
  m.Kind = e.Kind;
  m.SystemMem = e.SystemMem;
  m.SuspectPIDs = e.SuspectPIDs;
  m.Status = "started";
  return m;
}

// What the fake collectors were asked to do, and a gate that can hold them.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::vector<model::IncidentMeta> writes;  // the record as the system task saw it
  // Open by default, so fakes that call waitGate pass straight through unless a test closes the
  // gate first.
  bool gateOpen = true;
  // Counts fakes that called finish; waitFinished wakes on the same condition variable as the
  // gate.
  int finished = 0;

  // Parses outside the lock and keeps only lines that parse, so a missing or broken meta.jsonl
  // adds nothing to writes.
  void record(const std::string& metaLine) {
    auto m = model::ParseIncidentMeta(metaLine);
    std::lock_guard<std::mutex> lk(mu);
    if (m) writes.push_back(m.value());
  }
  void add(const std::string& call) {
    std::lock_guard<std::mutex> lk(mu);
    calls.push_back(call);
  }
  // Returns a sorted copy taken under the lock; concurrent tasks add their calls in no fixed
  // order.
  std::vector<std::string> sortedCalls() {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::string> c = calls;
    std::sort(c.begin(), c.end());
    return c;
  }
  void waitGate() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return gateOpen; });
  }
  void open() {
    std::lock_guard<std::mutex> lk(mu);
    gateOpen = true;
    cv.notify_all();
  }
  void finish() {
    std::lock_guard<std::mutex> lk(mu);
    ++finished;
    cv.notify_all();
  }
  // Waits at most 30 s and returns false if fewer than n fakes have finished by then, so a stuck
  // fake fails the test instead of hanging it.
  bool waitFinished(int n) {
    std::unique_lock<std::mutex> lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(30), [&] { return finished >= n; });
  }
};

// Fakes that record their arguments; the native one writes a backtrace naming
// spin_<pid>. A member function set by the test replaces the fake of that task.
struct RecordingTasks : EvidenceTasks {
  std::shared_ptr<Recorder> r;
  // Language and pprof URL per pid; any pid not listed is reported as native with an empty URL.
  std::map<int64_t, evidence::LangResult> langs;
  std::function<void(const std::string&)> system, net;
  std::function<void(const std::string&, int64_t)> threads, native;

  RecordingTasks(std::shared_ptr<Recorder> rec, std::map<int64_t, evidence::LangResult> l)
      : r(std::move(rec)), langs(std::move(l)) {}

  evidence::LangResult DetectLang(int64_t pid, const std::map<std::string, std::string>&) override {
    auto it = langs.find(pid);
    return it == langs.end() ? evidence::LangResult{"native", ""} : it->second;
  }
  // Only this default System fake records the meta line, so the writes vector holds exactly one
  // entry per run unless a test replaces system.
  void System(const std::string& dir) override {
    if (system) return system(dir);
    // The first task to look: the record as it was before any task started.
    r->record(readAll(dir + "/meta.jsonl"));
    r->add("system");
  }
  void Top(const std::string&, int64_t n) override { r->add("top " + std::to_string(n)); }
  void Proc(const std::string&, const std::vector<int64_t>& p) override {
    r->add("proc " + base::vlist(p));
  }
  void Net(const std::string& dir) override {
    if (net) return net(dir);
    r->add("net");
  }
  void IO(const std::string&, const std::vector<int64_t>& p) override {
    r->add("io " + base::vlist(p));
  }
  void Threads(const std::string& dir, int64_t pid) override {
    if (threads) return threads(dir, pid);
    r->add("threads " + std::to_string(pid));
  }
  void Native(const std::string& dir, int64_t pid) override {
    if (native) return native(dir, pid);
    fakeNative(dir, pid);
  }
  // Writes one frame per pid, e.g. pid 13 gives "spin_13 () at /a/b/c.c:13", which the tests
  // expect to come back as the hotspot "spin_13  b/c.c:13  frame #0".
  void fakeNative(const std::string& dir, int64_t pid) {
    std::string id = std::to_string(pid);
    EXPECT_TRUE(evidence::writeFile(dir, "native-bt-" + id + ".txt",
                                    "#0  0x1 in spin_" + id + " () at /a/b/c.c:" + id + "\n")
                    .ok());
    r->add("native " + id);
  }
  void Samples(const std::string&, int64_t pid, int64_t s) override {
    r->add(base::sprintf("samples %d %d", pid, s));
  }
  void Go(const std::string&, int64_t pid, const std::string& url, int64_t p, int64_t q) override {
    r->add(base::sprintf("go %d %s %d %d", pid, url, p, q));
  }
  void PyDump(const std::string&, int64_t pid) override { r->add("pydump " + std::to_string(pid)); }
  void PyFlame(const std::string&, int64_t pid, int64_t s) override {
    r->add(base::sprintf("pyflame %d %d", pid, s));
  }
  void MemoryMap(const std::string&, int64_t pid, int64_t s, const std::string& url) override {
    r->add(base::sprintf("mem %d %d %s", pid, s, url));
  }
};

std::shared_ptr<RecordingTasks> fakeTasks(std::shared_ptr<Recorder> r,
                                          std::map<int64_t, evidence::LangResult> langs = {}) {
  return std::make_shared<RecordingTasks>(std::move(r), std::move(langs));
}

// Service names the tests can predict: pid 12 becomes "svc-12".
std::string fakeService(int64_t pid) { return "svc-" + std::to_string(pid); }

// Keeps matching lines in log order, so comparisons also check the order of the lines.
std::vector<std::string> linesWith(const logging::Capture& log, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.find(part) != std::string::npos) out.push_back(l);
  return out;
}

// With MaxSuspectPids 3, only the first three suspects get per-process tasks, yet SuspectPIDs
// keeps all five. In degraded mode (system memory at least 95) every suspect gets a native
// backtrace whatever its language, and io, py-spy, perf and pprof are skipped. A memory incident
// adds a "mem" task taking the perf duration (20), or 0 when degraded, with the pprof URL if there
// is one.
TEST(CollectIncident, StartsTheTasksOfEachSuspectByLanguageAndMemory) {
  const std::string url = "http://127.0.0.1:1/debug/pprof";
  const std::map<int64_t, evidence::LangResult> langs = {{11, {"go", url}},    {12, {"python", ""}},
                                                         {13, {"native", ""}}, {14, {"go", ""}},
                                                         {21, {"python", ""}}, {22, {"go", url}}};
  struct {
    const char* name;
    std::vector<int64_t> suspects;
    double sysMem;
    std::vector<std::string> calls;
    std::map<std::string, std::string> langs, hotspots;
    // Defaults to a CPU incident; the memory cases set "process_mem" explicitly.
    const char* kind = "process_cpu";
  } cases[] = {
      {"five suspects, three examined",
       {11, 12, 13, 14, 15},
       50,
       {"go 11 " + url + " 30 20", "io [11 12 13]", "native 13", "net", "proc [11 12 13]",
        "pydump 12", "pyflame 12 10", "samples 13 20", "system", "threads 11", "threads 12",
        "threads 13", "top 7"},
       {{"11", "go"}, {"12", "python"}, {"13", "native"}},
       {{"13", "hotspot(cpu): spin_13  b/c.c:13  frame #0"}}},
      {"no suspects", {}, 50, {"io []", "net", "proc []", "system", "top 7"}, {}, {}},
      // Degraded: native backtraces only, but the hotspot is sought in the runtime
      // evidence, which does not exist.
      {"degraded at exactly 95",
       {21, 22},
       95.0,
       {"native 21", "native 22", "net", "proc [21 22]", "system", "threads 21", "threads 22",
        "top 7"},
       {{"21", "python"}, {"22", "go"}},
       {}},
      {"not degraded at 94.9",
       {21},
       94.9,
       {"io [21]", "net", "proc [21]", "pydump 21", "pyflame 21 10", "system", "threads 21",
        "top 7"},
       {{"21", "python"}},
       {}},
      {"memory incident: where the memory sits, over the sampling time",
       {11, 13},
       50,
       {"go 11 " + url + " 30 20", "io [11 13]", "mem 11 20 " + url, "mem 13 20 ", "native 13",
        "net", "proc [11 13]", "samples 13 20", "system", "threads 11", "threads 13", "top 7"},
       {{"11", "go"}, {"13", "native"}},
       {{"13", "hotspot(mem): spin_13  b/c.c:13  frame #0"}},
       "process_mem"},
      {"memory incident, degraded: one read",
       {21},
       95,
       {"mem 21 0 ", "native 21", "net", "proc [21]", "system", "threads 21", "top 7"},
       {{"21", "python"}},
       {},
       "process_mem"},
  };
  const config::Config cfg = defaults();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto rec = std::make_shared<Recorder>();
    model::TriggerEvent ev;
    ev.Kind = c.kind;
    ev.SystemMem = c.sysMem;
    ev.SuspectPIDs = c.suspects;
    logging::Capture log;
    model::IncidentMeta m =
        collectIncident(cfg, fakeTasks(rec, langs), fakeService, ev, dir.path(), seed(ev));

    // Compares the sorted call strings, since the order in which tasks start is not fixed.
    EXPECT_EQ(rec->sortedCalls(), c.calls);
    EXPECT_EQ(m.SuspectPIDs, c.suspects);
    EXPECT_EQ(m.SuspectLangs, c.langs);
    std::map<std::string, std::string> services;
    // Only examined suspects get a language, so the expected services are derived from the
    // expected languages.
    for (const auto& [pid, lang] : c.langs) services[pid] = "svc-" + pid;
    EXPECT_EQ(m.SuspectServices, services);
    EXPECT_EQ(m.SuspectHotspots, c.hotspots);
    EXPECT_EQ(m.Status, "completed");
    // The boundary is inclusive: 95.0 is degraded, 94.9 is not.
    EXPECT_EQ(m.Degraded, c.sysMem >= 95.0);

    // Written with languages and services while started, before any task, then completed.
    ASSERT_EQ(rec->writes.size(), 1u);
    // The System fake read this record when it started, so it shows languages and services already
    // stored and no hotspots yet.
    EXPECT_EQ(rec->writes[0].Status, "started");
    EXPECT_EQ(rec->writes[0].SuspectLangs, c.langs);
    EXPECT_EQ(rec->writes[0].SuspectServices, services);
    EXPECT_TRUE(rec->writes[0].SuspectHotspots.empty());
    // The file on disk must hold the final record, with status and hotspots, after collectIncident
    // returns.
    auto stored = model::ParseIncidentMeta(readAll(dir.file("meta.jsonl")));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->Status, "completed");
    EXPECT_EQ(stored->SuspectHotspots, c.hotspots);

    std::vector<std::string> collecting;
    // Map order by string key gives the expected order of the "collecting" lines, e.g. pid 11,
    // then 12, then 13.
    for (const auto& [pid, lang] : c.langs)
      collecting.push_back("[I] " + logging::procPrefix(std::stoll(pid), "svc-" + pid) +
                           "collecting lang=" + lang);
    EXPECT_EQ(linesWith(log, "collecting lang="), collecting);
    std::vector<std::string> hot;
    for (const auto& [pid, line] : c.hotspots)
      hot.push_back("[W] " + logging::procPrefix(std::stoll(pid), "svc-" + pid) + line);
    EXPECT_EQ(linesWith(log, "hotspot("), hot);
    // The warning text is fixed at 95.0%, so only the two cases at exactly 95 can match it.
    EXPECT_EQ(log.has("[W] memory critical (sys_mem=95.0% >= 95%), degraded mode: skip "
                      "perf/py-spy/pprof"),
              c.sysMem >= 95.0);
    std::vector<std::string> done = linesWith(log, "collected in");
    ASSERT_EQ(done.size(), 1u);
    // The summary line names the incident by the last path component of its directory.
    EXPECT_EQ(
        done[0].rfind(
            "[I] incident " + dir.path().substr(dir.path().rfind('/') + 1) + " collected in ", 0),
        0u)
        << done[0];
    EXPECT_NE(done[0].find(c.sysMem >= 95.0 ? "s (degraded=true)" : "s (degraded=false)"),
              std::string::npos)
        << done[0];
    // Each fake returns at once, so the 30 s total time-out must never be reported.
    EXPECT_TRUE(linesWith(log, "total timeout").empty());
  }
}

TEST(CollectIncident, ElapsedTimeIsRoundedHalfUpToHundredths) {
  struct {
    double elapsed;
    double stored;
    const char* logged;
  } cases[] = {{3.14159, 3.14, "3.1s"}, {0.125, 0.13, "0.1s"}, {1.005, 1.0, "1.0s"}};
  const config::Config cfg = defaults();
  for (const auto& c : cases) {
    TempDir dir;
    auto rec = std::make_shared<Recorder>();
    auto calls = std::make_shared<int>(0);
    double elapsed = c.elapsed;
    base::Clock clock = base::Clock::Real();
    // The first monotonic read returns 0 and every later one returns elapsed, so the measured
    // duration is exactly elapsed.
    clock.mono = [calls, elapsed] { return (*calls)++ == 0 ? 0.0 : elapsed; };
    logging::Capture log;
    model::TriggerEvent ev;
    ev.Kind = "system_cpu";
    const std::string incident = dir.path() + "/20260101-000000-system_cpu";
    ASSERT_TRUE(base::mkdirAll(incident).ok());
    model::IncidentMeta m =
        collectIncident(cfg, fakeTasks(rec), fakeService, ev, incident, seed(ev), clock);
    EXPECT_EQ(m.ElapsedSec, c.stored) << c.elapsed;
    EXPECT_TRUE(log.has(std::string("[I] incident 20260101-000000-system_cpu collected in ") +
                        c.logged + " (degraded=false)"))
        << c.elapsed;
  }
}

// A std::exception is logged with its message and anything else as "unknown exception"; in both
// cases collection goes on and completes.
TEST(CollectIncident, AThrowingCollectorIsLoggedAndCountsAsFinished) {
  const config::Config cfg = defaults();  // 30 s total time-out
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  auto tasks = fakeTasks(rec);
  tasks->net = [](const std::string&) { throw std::runtime_error("boom"); };
  // Throwing an int exercises the path for non-standard exceptions, logged under the task name
  // "threads-5".
  tasks->threads = [](const std::string&, int64_t) { throw 42; };
  model::TriggerEvent ev;
  ev.Kind = "process_cpu";
  ev.SuspectPIDs = {5};
  logging::Capture log;
  model::IncidentMeta m = collectIncident(cfg, tasks, fakeService, ev, dir.path(), seed(ev));
  EXPECT_TRUE(log.has("[W] collector net panic: boom"));
  EXPECT_TRUE(log.has("[W] collector threads-5 panic: unknown exception"));
  EXPECT_TRUE(linesWith(log, "total timeout").empty());
  EXPECT_EQ(m.Status, "completed");
  // The native fake still ran, so its evidence yields the hotspot despite the two failures.
  EXPECT_EQ(m.SuspectHotspots.at("5"), "hotspot(cpu): spin_5  b/c.c:5  frame #0");
  EXPECT_LT(m.ElapsedSec, 30);
}

// With a 1 s total time-out and two tasks held at the gate, collectIncident must return after the
// time-out and leave the held tasks running. It must then report hotspots only from evidence
// already written.
TEST(CollectIncident, TheTotalTimeoutLeavesStragglersRunning) {
  config::Config cfg = defaults();
  cfg.Collection.TotalTimeoutSec = 1;
  TempDir dir;
  auto rec = std::make_shared<Recorder>();
  // Closed before any task starts, so the system fake and the native backtrace of pid 32 block in
  // waitGate.
  rec->gateOpen = false;
  auto tasks = fakeTasks(rec);
  // The system collector and the backtrace of pid 32 are held until released.
  tasks->system = [rec](const std::string& d) {
    rec->waitGate();
    EXPECT_TRUE(evidence::writeFile(d, "system.txt", "late\n").ok());
    rec->finish();
  };
  // The replacement native fake reaches the default fakeNative through this pointer, so pid 31
  // gets its backtrace at once.
  RecordingTasks* fast = tasks.get();
  tasks->native = [rec, fast](const std::string& d, int64_t pid) {
    if (pid == 32) rec->waitGate();
    fast->fakeNative(d, pid);
    if (pid == 32) rec->finish();
  };
  model::TriggerEvent ev;
  ev.Kind = "process_mem";
  ev.SuspectPIDs = {31, 32};
  logging::Capture log;
  model::IncidentMeta m = collectIncident(cfg, tasks, fakeService, ev, dir.path(), seed(ev));
  EXPECT_TRUE(log.has("[W] collection total timeout 1s exceeded"));
  EXPECT_EQ(m.Status, "completed");
  EXPECT_GE(m.ElapsedSec, 1.0);
  // Only the evidence that existed at the time-out yields a hotspot.
  EXPECT_EQ(
      m.SuspectHotspots,
      (std::map<std::string, std::string>{{"31", "hotspot(mem): spin_31  b/c.c:31  frame #0"}}));
  // The held system task has not written yet when collectIncident returns.
  EXPECT_FALSE(base::pathExists(dir.file("system.txt")));

  // Opening the gate lets both held tasks finish after collectIncident has returned; each calls
  // finish, so two are awaited.
  rec->open();
  ASSERT_TRUE(rec->waitFinished(2));
  EXPECT_EQ(readAll(dir.file("system.txt")), "late\n");
  EXPECT_TRUE(base::pathExists(dir.file("native-bt-32.txt")));
}

// Every real collector against real processes: a Go service with pprof, a native
// spinner and a sleeping child.
TEST(CollectIncident, FillsTheIncidentDirectoryFromRealProcesses) {
  // Needs the go toolchain for the pprof service and cc for the native spinner, so the test is
  // skipped when either is missing.
  if (!command::look("go") || !command::look("cc"))
    GTEST_SKIP() << "the go toolchain or cc is not installed";
  testing::GoPprofService svc;
  ASSERT_EQ(svc.error(), "");
  TempDir work;
  std::string error;
  std::string spinnerBin = testing::buildNativeSpinner(work.path(), &error);
  ASSERT_FALSE(spinnerBin.empty()) << error;
  testing::Child spinner({spinnerBin});
  testing::Child sleeper({"sleep", "120"});
  ASSERT_GT(spinner.pid(), 0);
  ASSERT_GT(sleeper.pid(), 0);

  config::Config cfg = defaults();
  cfg.Collection.TotalTimeoutSec = 120;
  // Shorter than the default 30 s, which keeps the real run short.
  cfg.Collection.PprofProfileSeconds = 5;  // enough samples on a busy machine
  cfg.GoPprofTargets = {{"vesk-pprof-svc", svc.baseURL()}};
  TempDir incidents;
  const std::string dir = incidents.path() + "/20260101-120000-process_cpu";
  ASSERT_TRUE(base::mkdirAll(dir).ok());

  model::TriggerEvent ev;
  ev.Kind = "process_cpu";
  ev.SystemCPU = 80;
  ev.SystemMem = 40;
  ev.SuspectPIDs = {svc.pid(), spinner.pid(), sleeper.pid()};
  auto names = sampler::NameCache::OverProc();
  logging::Capture log;
  testing::QuietLoginShell shell;  // every collector finishes before it goes
  // Runs the real collectors, with services resolved by the sampler's name cache over /proc.
  model::IncidentMeta m = collectIncident(
      cfg, RealEvidence(), [&](int64_t pid) { return names->Service(cfg, pid); }, ev, dir,
      seed(ev));

  const std::string go = std::to_string(svc.pid()), sp = std::to_string(spinner.pid()),
                    sl = std::to_string(sleeper.pid());
  for (const std::string& f :
       {std::string("system.txt"), std::string("top.txt"), std::string("net.txt"),
        std::string("io.txt"), "proc-" + go + ".txt", "proc-" + sp + ".txt", "proc-" + sl + ".txt",
        "threads-" + go + ".txt", "threads-" + sp + ".txt", "threads-" + sl + ".txt",
        "native-bt-" + sp + ".txt", "native-bt-" + sl + ".txt", "go-" + go + "-cpu.pb.gz",
        "go-" + go + "-goroutine.txt", "go-" + go + "-heap.pb.gz", "go-" + go + "-mutex.txt"})
    EXPECT_FALSE(readAll(dir + "/" + f).empty()) << f;
  // A Go process with a pprof target gets pprof profiles and no native backtrace.
  EXPECT_FALSE(base::pathExists(dir + "/native-bt-" + go + ".txt"));
  std::string system = readAll(dir + "/system.txt");
  // system.txt is made of titled sections, one per command or file read.
  for (const char* title : {"uptime", "free -m", "loadavg", "meminfo", "vmstat 1 5",
                            "iostat -xz 1 5", "sar -n DEV 1 3", "dmesg | tail"})
    EXPECT_NE(system.find(std::string("===== ") + title + " =====\n"), std::string::npos) << title;

  auto stored = model::ParseIncidentMeta(readAll(dir + "/meta.jsonl"));
  ASSERT_TRUE(stored.ok()) << stored.error();
  EXPECT_EQ(stored->Status, "completed");
  EXPECT_FALSE(stored->Degraded);
  EXPECT_GT(stored->ElapsedSec, 0);
  EXPECT_EQ(stored->SuspectLangs,
            (std::map<std::string, std::string>{{go, "go"}, {sp, "native"}, {sl, "native"}}));
  // The spinner's service is its process name as Linux stores it, cut to 15 characters.
  EXPECT_EQ(stored->SuspectServices,
            (std::map<std::string, std::string>{
                {go, "vesk-pprof-svc"}, {sp, "vesk-native-spi"}, {sl, "sleep"}}));
  std::map<std::string, std::string> hot = stored->SuspectHotspots;
  // On failure, prints the pprof error file and pprof's own top lines so the sampled functions can
  // be seen.
  EXPECT_EQ(hot[go].rfind("hotspot(cpu): main.busyWork  src/main.go:", 0), 0u)
      << hot[go] << "\n"
      << readAll(dir + "/go-" + go + "-cpu.err")
      << command::RunOut(
             command::seconds(30), "go",
             {"tool", "pprof", "-top", "-lines", "-nodecount=5", dir + "/go-" + go + "-cpu.pb.gz"});
  // The stack samples name the function, and draw it.
  EXPECT_EQ(hot[sp].rfind("hotspot(cpu): vesk_spin_here  sampled ", 0), 0u) << hot[sp];
  EXPECT_NE(readAll(dir + "/native-flame-" + sp + ".svg").find("vesk_spin_here"),
            std::string::npos);
  // No native stack samples are taken for the Go process.
  EXPECT_FALSE(base::pathExists(dir + "/native-stacks-" + go + ".folded"));
  EXPECT_EQ(m.SuspectHotspots, stored->SuspectHotspots);
  EXPECT_TRUE(linesWith(log, "total timeout").empty());
  EXPECT_TRUE(linesWith(log, "panic").empty());
}

}  // namespace
}  // namespace vesk::daemon
