// Runs the built vesk beside programs the test builds (CPU hogs, a leak) and checks
// which incidents it captures, whom it names, and what it logs about its cooldowns.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "command/runner.h"
#include "model/model.h"
#include "procfs/parse.h"
#include "procfs/read.h"
#include "support/daemon_binary.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"
#include "support/threat_fixtures.h"

namespace vesk {
namespace {

using namespace std::chrono_literals;

// hog <threads> [seconds]: spins that many threads, for ever or that long.
const char* kHogSource = R"(#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>
static void* spin(void* arg) {
  volatile unsigned long x = 0;
  for (;;) x++;
  return arg;
}
int main(int argc, char** argv) {
  int threads = argc > 1 ? atoi(argv[1]) : 1;
  if (argc > 2) alarm((unsigned)atoi(argv[2]));
  for (int i = 1; i < threads; ++i) {
    pthread_t t;
    pthread_create(&t, 0, spin, 0);
  }
  spin(0);
  return 0;
}
)";

// leak <MiB per second> <MiB>: allocates and touches memory at that rate up to the
// size, then holds it.
const char* kLeakSource = R"(#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}
int main(int argc, char** argv) {
  long rate = atol(argv[1]), size = atol(argv[2]), held = 0;
  double start = now();
  while (held < size) {
    long due = rate > 0 ? (long)((now() - start) * rate) + 1 : size;
    for (; held < due && held < size; ++held) memset(malloc(1 << 20), 1, 1 << 20);
    usleep(10000);
  }
  for (;;) pause();
  return 0;
}
)";

struct Programs {
  testing::TempDir dir;
  std::string hog, leak, error;
  Programs() {
    hog = build("vesk-hog", kHogSource, "-pthread");
    leak = build("vesk-leak", kLeakSource, "");
  }
  std::string build(const std::string& name, const char* source, const std::string& flag) {
    const std::string src = dir.write(name + ".c", source);
    std::vector<std::string> argv = {"cc", "-O1", "-o", dir.file(name), src};
    if (!flag.empty()) argv.push_back(flag);
    testing::RunOutcome r = testing::runToEnd(argv);
    if (r.status != 0) error += name + ": " + r.output;
    return dir.file(name);
  }
};

// MemTotal of this machine, KiB.
double memTotalKB() {
  auto text = procfs::readText("/proc/meminfo");
  return text ? static_cast<double>(procfs::parseMeminfo(*text).total) / 1024 : 0;
}

struct Incident {
  std::string dir;  // the incident's directory
  model::IncidentMeta meta;
  bool names(int64_t pid) const {
    return std::find(meta.SuspectPIDs.begin(), meta.SuspectPIDs.end(), pid) !=
           meta.SuspectPIDs.end();
  }
};

// The incidents so far, oldest first.
std::vector<Incident> incidents(const std::string& logDir) {
  std::vector<Incident> out;
  const std::string root = logDir + "/incidents";
  auto names = base::listDir(root);
  if (!names) return out;
  for (const auto& name : names.value()) {
    auto text = base::readFile(root + "/" + name + "/meta.jsonl");
    if (!text) continue;
    auto meta = model::ParseIncidentMeta(text.value());
    if (meta) out.push_back({root + "/" + name, meta.value()});
  }
  std::stable_sort(out.begin(), out.end(), [](const Incident& a, const Incident& b) {
    return a.meta.Timestamp < b.meta.Timestamp;
  });
  return out;
}

// Polls until done() holds for the incidents or 120 s have passed; the last list.
std::vector<Incident> awaitIncidents(
    const std::string& logDir, const std::function<bool(const std::vector<Incident>&)>& done) {
  std::vector<Incident> got;
  for (auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(200ms)) {
    got = incidents(logDir);
    if (done(got)) break;
  }
  return got;
}

const Incident* firstOf(const std::vector<Incident>& list,
                        const std::function<bool(const Incident&)>& wants) {
  auto it = std::find_if(list.begin(), list.end(), wants);
  return it == list.end() ? nullptr : &*it;
}

// history.csv rows (time, pid, comm, cpu_pct, rss_kb) of one incident; names hold
// no comma here.
struct Row {
  int64_t time, pid;
  double cpu, rssKB;
};
std::vector<Row> history(const Incident& in) {
  std::vector<Row> rows;
  std::istringstream text(testing::readAll(in.dir + "/history.csv"));
  std::string line;
  std::getline(text, line);  // header
  while (std::getline(text, line)) {
    auto f = base::split(line, ",");
    if (f.size() != 5) continue;
    rows.push_back({std::stoll(f[0]), std::stoll(f[1]), std::stod(f[3]), std::stod(f[4])});
  }
  return rows;
}

// The daemon under test, stopped with SIGTERM at the end of the scope.
struct Daemon {
  std::string logDir, out;
  testing::Child child;
  Daemon(testing::TempDir& dir, const std::string& config, const std::vector<std::string>& env = {})
      : logDir(dir.file("log")),
        out(dir.file("out.txt")),
        child({testing::daemonBinary(), "-config",
               dir.write("vesk.yaml", "paths: {log_dir: " + dir.file("log") + "}\n" + config)},
              out, env) {}
  std::string log() const { return testing::readAll(logDir + "/monitor.log"); }
  int stop() {
    ::kill(child.pid(), SIGTERM);
    return child.wait();
  }
};

// Sampling every second over windows of three, short captures.
const std::string kSampling =
    "sampling: {interval_sec: 1, window_sec: 3}\n"
    "collection: {total_timeout_sec: 3, perf_record_duration: 1, max_suspect_pids: 3}\n";

// The resident size of pid, MiB (0 when it cannot be read).
double residentMiB(pid_t pid) {
  auto f = base::split(testing::readAll("/proc/" + std::to_string(pid) + "/statm"), " ");
  return f.size() < 2 ? 0
                      : std::stod(f[1]) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576;
}

// The memory threshold, percent, of mib MiB. The tests' leaks stay above 2 GiB,
// beyond what anything else on a build machine holds (a debugger with the debug
// information of a large program reaches 1 GiB), since another process crossing
// first would hold the kind's cooldown.
double memPercentOf(double mib) { return mib * 1024 / memTotalKB() * 100; }

TEST(Triggers, ALeakGetsItsIncidentWhileTheCPUKindIsInItsCooldown) {
  Programs p;
  ASSERT_EQ(p.error, "");
  testing::TempDir dir;
  testing::Child hog({p.hog, "4"});
  const double memPercent = memPercentOf(2400);
  Daemon d(dir, kSampling +
                    "cooldown_sec: 600\n"
                    "thresholds:\n"
                    "  system: {cpu_percent: 101, mem_percent: 101}\n"
                    "  process: {cpu_percent: 5, mem_percent: " +
                    std::to_string(memPercent) + "}\n");

  auto got = awaitIncidents(d.logDir, [&](const std::vector<Incident>& l) {
    return firstOf(l, [&](const Incident& i) { return i.meta.Kind == "process_cpu"; });
  });
  ASSERT_TRUE(firstOf(got, [&](const Incident& i) { return i.names(hog.pid()); })) << d.log();
  // The hog goes on burning; the leak starts now, in the CPU kind's cooldown.
  testing::Child leak({p.leak, "250", "2600"});
  got = awaitIncidents(d.logDir, [&](const std::vector<Incident>& l) {
    return firstOf(l, [&](const Incident& i) { return i.names(leak.pid()); });
  });
  EXPECT_EQ(d.stop(), 0) << testing::readAll(d.out);

  const Incident* leakIncident =
      firstOf(got, [&](const Incident& i) { return i.names(leak.pid()); });
  ASSERT_TRUE(leakIncident) << d.log();
  EXPECT_EQ(leakIncident->meta.Kind, "process_mem");
  // Taken within its window: the ticks at or above the threshold up to the trigger
  // are exactly the window's three.
  const double threshold = memPercent / 100 * memTotalKB();
  int ticksOver = 0;
  for (const Row& r : history(*leakIncident))
    if (r.pid == leak.pid() && r.rssKB >= threshold) ++ticksOver;
  EXPECT_EQ(ticksOver, 3) << testing::readAll(leakIncident->dir + "/history.csv");
  const std::string log = d.log();
  EXPECT_NE(log.find("trigger process_cpu suppressed by cooldown"), std::string::npos) << log;
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const Incident& i) { return i.meta.Kind == "process_cpu"; }),
            1);
}

TEST(Triggers, ABusyMachineHidesNoProcessKindAndTheOrderStays) {
  Programs p;
  ASSERT_EQ(p.error, "");
  testing::TempDir dir;
  // Both process kinds are due from the start; the machine's CPU is at or above its
  // threshold of 0 on every tick.
  testing::Child hog({p.hog, "4"});
  testing::Child holder({p.leak, "0", "2600"});
  const double memPercent = memPercentOf(2400);
  for (int i = 0; i < 200 && residentMiB(holder.pid()) < 2500; ++i)
    std::this_thread::sleep_for(50ms);
  Daemon d(dir, kSampling +
                    "cooldown_sec: 600\n"
                    "thresholds:\n"
                    "  system: {cpu_percent: 0, mem_percent: 101}\n"
                    "  process: {cpu_percent: 5, mem_percent: " +
                    std::to_string(memPercent) + "}\n");
  auto got = awaitIncidents(d.logDir, [&](const std::vector<Incident>& l) {
    return firstOf(l, [&](const Incident& i) { return i.meta.Kind == "process_mem"; });
  });
  EXPECT_EQ(d.stop(), 0) << testing::readAll(d.out);

  std::vector<std::string> kinds;
  for (const auto& i : got) kinds.push_back(i.meta.Kind);
  ASSERT_EQ(kinds, (std::vector<std::string>{"system_cpu", "process_cpu", "process_mem"}))
      << d.log();
  EXPECT_TRUE(got[1].names(hog.pid())) << d.log();
  EXPECT_TRUE(got[2].names(holder.pid())) << d.log();
  EXPECT_NE(d.log().find("trigger system_cpu suppressed by cooldown"), std::string::npos);
}

TEST(Triggers, TwoProgramsBurningFromTheStartAreBothNamedAndTheCooldownLogsOnce) {
  Programs p;
  ASSERT_EQ(p.error, "");
  testing::TempDir dir;
  testing::Child first({p.hog, "4"});
  testing::Child second({p.hog, "4"});
  std::this_thread::sleep_for(200ms);  // both burn before the daemon lists them
  Daemon d(dir, kSampling +
                    "cooldown_sec: 8\n"
                    "thresholds:\n"
                    "  system: {cpu_percent: 101, mem_percent: 101}\n"
                    "  process: {cpu_percent: 5, mem_percent: 101}\n");
  const std::string summaryTail = " triggers of kind process_cpu suppressed during the cooldown\n";
  std::string log;
  for (auto end = std::chrono::steady_clock::now() + 120s;
       std::chrono::steady_clock::now() < end && log.find(summaryTail) == std::string::npos;
       std::this_thread::sleep_for(200ms))
    log = d.log();
  auto got = incidents(d.logDir);
  EXPECT_EQ(d.stop(), 0) << testing::readAll(d.out);

  ASSERT_FALSE(got.empty()) << log;
  EXPECT_EQ(got[0].meta.Kind, "process_cpu");
  EXPECT_TRUE(got[0].names(first.pid()) && got[0].names(second.pid()))
      << base::vlist(got[0].meta.SuspectPIDs) << " " << first.pid() << " " << second.pid();
  for (const auto& i : got)
    for (const Row& r : history(i)) EXPECT_LE(r.cpu, 100) << i.dir << " pid " << r.pid;

  // One line when the cooldown first suppresses the kind, one when it ends.
  const size_t summary = log.find(summaryTail);
  ASSERT_NE(summary, std::string::npos) << log;
  const std::string during = log.substr(0, summary);
  size_t suppressed = 0;
  for (size_t at = during.find("trigger process_cpu suppressed by cooldown");
       at != std::string::npos;
       at = during.find("trigger process_cpu suppressed by cooldown", at + 1))
    ++suppressed;
  EXPECT_EQ(suppressed, 1u) << log;
  const size_t lineStart = log.rfind("  ", summary);
  EXPECT_GE(std::stoll(log.substr(lineStart + 2, summary - lineStart - 2)), 1) << log;
}

TEST(Triggers, TheDaemonAndItsToolsAreNeverSuspects) {
  Programs p;
  ASSERT_EQ(p.error, "");
  testing::TempDir dir;
  testing::Child hog({p.hog, "4"});
  // The daemon's debugger, for the hog's first incident: it burns four threads until
  // its time-out ends it, as a debugger still at work for an earlier incident would.
  // (There is no pstack here, so the backtrace collector goes on to gdb.)
  testing::TempDir tools;
  testing::writeExecutable(tools.file("gdb"), "#!/bin/sh\n[ \"$4\" = " + std::to_string(hog.pid()) +
                                                  " ] || exit 1\n" + "[ -e " + tools.file("pids") +
                                                  " ] && exit 1\necho $$ > " + tools.file("pids") +
                                                  "\nexec " + p.hog + " 4 60\n");
  Daemon d(dir,
           kSampling +
               "cooldown_sec: 6\n"
               "thresholds:\n"
               "  system: {cpu_percent: 101, mem_percent: 101}\n"
               "  process: {cpu_percent: 5, mem_percent: 101}\n",
           {"VESK_TOOL_PATH=" + tools.path() + ":" + command::kToolPath});

  // Done at a process_cpu incident for which the tool was hot over the whole window.
  int64_t tool = 0;
  auto toolWasDue = [&](const Incident& i) {
    if (tool == 0 || i.meta.Kind != "process_cpu") return false;
    std::vector<double> cpu;
    for (const Row& r : history(i))
      if (r.pid == tool) cpu.push_back(r.cpu);
    return cpu.size() >= 3 &&
           std::all_of(cpu.end() - 3, cpu.end(), [](double v) { return v >= 5; });
  };
  auto got = awaitIncidents(d.logDir, [&](const std::vector<Incident>& l) {
    std::string pid = testing::readAll(tools.file("pids"));
    if (tool == 0 && !pid.empty()) tool = std::stoll(pid);
    return firstOf(l, toolWasDue) != nullptr;
  });
  const int64_t daemonPid = d.child.pid();
  EXPECT_EQ(d.stop(), 0) << testing::readAll(d.out);
  // The daemon leaves a tool past its time running at exit; this one is ours to end.
  if (tool > 0 && testing::readAll("/proc/" + std::to_string(tool) + "/comm") == "vesk-hog\n")
    ::kill(static_cast<pid_t>(tool), SIGKILL);
  const std::string log = d.log();
  ASSERT_NE(tool, 0) << "the tool never ran\n" << log;
  const Incident* due = firstOf(got, toolWasDue);
  if (!due) {
    for (const auto& i : got) {
      std::string rows;
      for (const Row& r : history(i))
        if (r.pid == tool) rows += " " + std::to_string(r.cpu);
      ADD_FAILURE() << i.dir << " " << i.meta.Kind << " tool cpu:" << rows;
    }
  }
  ASSERT_TRUE(due) << "no incident while the tool burned\n" << log;
  for (const auto& i : got) {
    EXPECT_FALSE(i.names(daemonPid)) << i.dir;
    EXPECT_FALSE(i.names(tool)) << i.dir;
  }
  EXPECT_TRUE(due->names(hog.pid())) << due->dir;
  EXPECT_NE(testing::readAll(due->dir + "/top.txt").find(" " + std::to_string(tool) + " "),
            std::string::npos)
      << "the tool is listed in top.txt";
}

TEST(Triggers, ClamAVIsCheckedAtStart) {
  if (::access("/usr/bin/clamscan", X_OK) != 0) GTEST_SKIP() << "clamscan is not installed";
  struct Case {
    const char* db;    // the signature file, "" = an empty database directory
    const char* line;  // the log line's start, after the wrapper's path where it has one
  } cases[] = {
      {"test.hdb", "  [I]  threat clamav ready\n"},
      {"", "  [W]  threat clamav check at start failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    testing::TempDir dir;
    testing::TmpTree scan("vesk-sys-clamcheck-");  // nothing to scan
    std::filesystem::create_directories(dir.file("db"));
    if (*c.db) dir.write(std::string("db/") + c.db, "44d88612fea8a8f36de82e1278abb02f:68:Eicar\n");
    const std::string wrapper = dir.file("clamscan-wrapper");
    testing::writeExecutable(wrapper, "#!/bin/sh\necho run >> " + dir.file("runs") +
                                          "\nexec clamscan -d " + dir.file("db") + " \"$@\"\n");
    Daemon d(dir,
             "thresholds:\n"
             "  system: {cpu_percent: 101, mem_percent: 101}\n"
             "  process: {cpu_percent: 101, mem_percent: 101}\n"
             "threat:\n"
             "  enabled: true\n"
             "  interval_sec: 3600\n"
             "  scan_dirs: [" +
                 scan.path() +
                 "]\n"
                 "  clamav: {enabled: true, path: " +
                 wrapper + "}\n");
    const std::string want = *c.db ? c.line : std::string(c.line) + wrapper + ": exit status 2: ";
    std::string log;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < end && log.find("threat clamav") == std::string::npos;
         std::this_thread::sleep_for(100ms))
      log = d.log();
    EXPECT_EQ(d.stop(), 0) << testing::readAll(d.out);
    log = d.log();
    EXPECT_NE(log.find(want), std::string::npos) << log;
    if (!*c.db) {
      EXPECT_NE(log.find("No supported database files found in " + dir.file("db")),
                std::string::npos)
          << log;
    }
    EXPECT_EQ(testing::readAll(dir.file("runs")), "run\n") << "the check alone ran it";
  }
}

}  // namespace
}  // namespace vesk
