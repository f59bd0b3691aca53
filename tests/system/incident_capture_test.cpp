// Runs the built vesk with a low process CPU threshold next to a process that burns
// CPU, and looks for the incident that names it first.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include "base/fs.h"
#include "model/model.h"
#include "support/daemon_binary.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk {
namespace {

// A child process: the daemon with stdout/stderr to a file, or a CPU burner.
class Child {
 public:
  // With path set, the daemon finds its tools there (and its own PATH is that).
  static Child daemon(const std::string& config, const std::string& outPath,
                      const std::string& path = "") {
    Child c;
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      int fd = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      if (!path.empty()) {
        ::setenv("PATH", path.c_str(), 1);
        ::setenv("VESK_TOOL_PATH", path.c_str(), 1);
      }
      ::execl(testing::daemonBinary().c_str(), "vesk", "-config", config.c_str(),
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    return c;
  }
  // Four spinning threads: on a shared machine it outruns any single-threaded process.
  static Child burner() {
    Child c;
    c.pid_ = ::fork();
    if (c.pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::prctl(PR_SET_NAME, "vesk-burner");
      auto spin = [] {
        volatile uint64_t x = 0;
        for (;;) x = x + 1;
      };
      for (int i = 0; i < 3; ++i) std::thread(spin).detach();
      spin();
    }
    return c;
  }
  Child(Child&& o) noexcept : pid_(o.pid_), reaped_(o.reaped_) { o.pid_ = -1; }
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  void signal(int sig) { ::kill(pid_, sig); }
  // The exit status, or -1 when it did not exit in time.
  int waitExit(std::chrono::seconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < end) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

 private:
  Child() = default;
  pid_t pid_ = -1;
  bool reaped_ = false;
};

// The record of the first incident (by directory name) that wants() accepts, and
// that directory's name.
std::optional<model::IncidentMeta> findIncident(
    const std::string& incidents, const std::function<bool(const model::IncidentMeta&)>& wants,
    std::string* dirName = nullptr) {
  auto names = base::listDir(incidents);
  if (!names) return std::nullopt;
  for (const auto& name : names.value()) {
    auto text = base::readFile(incidents + "/" + name + "/meta.jsonl");
    if (!text) continue;
    auto meta = model::ParseIncidentMeta(text.value());
    if (!meta || !wants(meta.value())) continue;
    if (dirName) *dirName = name;
    return meta.value();
  }
  return std::nullopt;
}

// The record of an incident whose first suspect is pid, if there is one yet.
std::optional<model::IncidentMeta> incidentOf(const std::string& incidents, int64_t pid,
                                              std::string* dirName) {
  return findIncident(
      incidents,
      [pid](const model::IncidentMeta& m) {
        return !m.SuspectPIDs.empty() && m.SuspectPIDs.front() == pid;
      },
      dirName);
}

// The fields of one history.csv row (a quoted field may hold commas and doubled quotes).
std::vector<std::string> csvFields(const std::string& row) {
  std::vector<std::string> out(1);
  bool quoted = false;
  for (size_t i = 0; i < row.size(); ++i) {
    char c = row[i];
    if (quoted && c == '"' && i + 1 < row.size() && row[i + 1] == '"') {
      out.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

TEST(IncidentCapture, BusyProcessIsTheFirstSuspect) {
  testing::TempDir dir;
  const std::string logDir = dir.file("log");
  // Started before the daemon so that its first listing already holds the burner; a
  // short cooldown so that another busy process on this machine cannot hold the
  // process_cpu kind for long.
  Child burner = Child::burner();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string cfg = dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                                     "}\n"
                                                     "sampling: {interval_sec: 1, window_sec: 2}\n"
                                                     "cooldown_sec: 1\n"
                                                     "collection: {total_timeout_sec: 3}\n"
                                                     "thresholds:\n"
                                                     "  system: {cpu_percent: 101, mem_percent: "
                                                     "101}\n"
                                                     "  process: {cpu_percent: 10, mem_percent: "
                                                     "101}\n");
  Child d = Child::daemon(cfg, dir.file("out.txt"));

  std::optional<model::IncidentMeta> meta;
  std::string name;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!meta && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    meta = incidentOf(logDir + "/incidents", burner.pid(), &name);
  }
  // The history is written when the capture starts, right after the record.
  const std::string history = logDir + "/incidents/" + name + "/history.csv";
  for (int i = 0; meta && i < 100 && !base::pathExists(history); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(60)), 0) << testing::readAll(dir.file("out.txt"));

  ASSERT_TRUE(meta) << "no incident names pid " << burner.pid() << " first\n"
                    << testing::readAll(logDir + "/monitor.log");
  EXPECT_EQ(meta->Kind, "process_cpu");
  EXPECT_TRUE(meta->Status == "started" || meta->Status == "completed") << meta->Status;
  const auto& m = meta->SuspectMetrics.at(std::to_string(burner.pid()));
  EXPECT_GE(m.CPU, 10);
  EXPECT_GT(m.RawCPU, m.CPU - 1e-9);
  EXPECT_FALSE(meta->Hostname.empty());
  std::string log = testing::readAll(logDir + "/monitor.log");
  EXPECT_NE(
      log.find("pid=" + std::to_string(burner.pid()) + " service=vesk-burner TRIGGER process_cpu"),
      std::string::npos)
      << log;

  // The seconds before the trigger: the machine every second, the burner among the
  // busiest, in time order, none after the trigger.
  const std::string csv = testing::readAll(history);
  ASSERT_EQ(csv.rfind("time,pid,comm,cpu_pct,rss_kb\n", 0), 0u) << csv;
  const auto trigger = static_cast<int64_t>(std::floor(meta->Timestamp));
  int64_t last = 0;
  std::vector<int64_t> systemSeconds;
  double burnerAtTrigger = -1;
  std::istringstream rows(csv.substr(csv.find('\n') + 1));
  for (std::string row; std::getline(rows, row);) {
    auto f = csvFields(row);
    ASSERT_EQ(f.size(), 5u) << row;
    const int64_t t = std::stoll(f[0]);
    EXPECT_GE(t, last) << row;
    EXPECT_LE(t, trigger) << row;
    EXPECT_GT(t, trigger - 300) << row;
    last = t;
    if (f[1] == "0") {
      EXPECT_EQ(f[2], "(system)");
      EXPECT_GT(std::stoll(f[4]), 0) << row;
      systemSeconds.push_back(t);
    } else if (f[1] == std::to_string(burner.pid())) {
      EXPECT_EQ(f[2], "vesk-burner");
      EXPECT_GT(std::stoll(f[4]), 0) << row;
      if (t == trigger) burnerAtTrigger = std::stod(f[3]);
    }
  }
  EXPECT_GE(systemSeconds.size(), 2u) << csv;  // the window of two ticks at least
  EXPECT_EQ(std::adjacent_find(systemSeconds.begin(), systemSeconds.end()), systemSeconds.end())
      << "one machine row per tick\n"
      << csv;
  EXPECT_EQ(last, trigger) << csv;
  EXPECT_GE(burnerAtTrigger, 10) << csv;
}

// The completed record of an incident that has a hotspot for pid, if there is one yet.
std::optional<model::IncidentMeta> diagnosisOf(const std::string& incidents, int64_t pid,
                                               std::string* dirName) {
  return findIncident(
      incidents,
      [pid](const model::IncidentMeta& m) {
        return m.Status == "completed" && m.SuspectHotspots.count(std::to_string(pid)) != 0;
      },
      dirName);
}

// A production host has no Go toolchain. A Go service whose hot function spends most
// of its time in map access and allocation (the flat table of its profile holds only
// runtime functions) is diagnosed from its downloaded profile by the daemon itself.
TEST(IncidentCapture, GoServiceHotFunctionIsNamedWithoutAToolchain) {
  testing::TempDir dir;
  testing::GoPprofService svc(testing::mapAllocSource(), "vesk-mapalloc", {});
  ASSERT_EQ(svc.error(), "");
  // Every tool of /usr/bin but go and gofmt (/bin is the same directory here).
  const std::string tools = dir.file("tools");
  EXPECT_TRUE(base::mkdirAll(tools).ok());
  auto entries = base::listDir("/usr/bin");
  ASSERT_TRUE(entries);
  for (const auto& name : entries.value()) {
    if (name == "go" || name == "gofmt") continue;
    ASSERT_EQ(::symlink(("/usr/bin/" + name).c_str(), (tools + "/" + name).c_str()), 0) << name;
  }
  const std::string path = tools + ":/usr/sbin";

  const std::string logDir = dir.file("log");
  const std::string cfg =
      dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                 "}\n"
                                 "sampling: {interval_sec: 1, window_sec: 2}\n"
                                 "cooldown_sec: 1\n"
                                 "collection: {total_timeout_sec: 40, pprof_profile_seconds: 3, "
                                 "max_suspect_pids: 8}\n"
                                 "go_pprof_targets: {vesk-mapalloc: \"" +
                                 svc.baseURL() +
                                 "\"}\n"
                                 "thresholds:\n"
                                 "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                 "  process: {cpu_percent: 10, mem_percent: 101}\n");
  Child d = Child::daemon(cfg, dir.file("out.txt"), path);

  std::optional<model::IncidentMeta> meta;
  std::string name;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (!meta && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    meta = diagnosisOf(logDir + "/incidents", svc.pid(), &name);
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(60)), 0) << testing::readAll(dir.file("out.txt"));
  ASSERT_TRUE(meta) << "no completed incident with a hotspot of pid " << svc.pid() << "\n"
                    << testing::readAll(logDir + "/monitor.log");

  const std::string id = std::to_string(svc.pid());
  EXPECT_EQ(meta->SuspectLangs.at(id), "go");
  const std::string& hot = meta->SuspectHotspots.at(id);
  EXPECT_EQ(hot.rfind("hotspot(cpu): main.indexWords  go/mapalloc.go:", 0), 0u) << hot;
  EXPECT_NE(hot.find("  charged "), std::string::npos) << hot;

  // No toolchain: no call graph, but the flame graph drawn by the daemon, and the
  // repair advice points at it.
  const std::string inc = logDir + "/incidents/" + name;
  EXPECT_TRUE(base::pathExists(inc + "/go-" + id + "-cpu.pb.gz"));
  EXPECT_FALSE(base::pathExists(inc + "/go-" + id + "-cpu.svg"));
  EXPECT_NE(testing::readAll(inc + "/go-" + id + "-cpu-flame.svg").find("main.indexWords"),
            std::string::npos);
  std::string repair;
  for (int i = 0; i < 100 && repair.empty(); ++i) {
    repair = testing::readAll(inc + "/repair.md");
    if (repair.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(repair.find("1. 打开 `go-" + id + "-cpu-flame.svg`"), std::string::npos) << repair;
  EXPECT_EQ(repair.find("go-" + id + "-cpu.svg"), std::string::npos) << repair;
}

// Every tool of /usr/bin but those named (/bin is the same directory here), then /usr/sbin.
std::string pathWithout(const testing::TempDir& dir, const std::vector<std::string>& left) {
  const std::string tools = dir.file("tools");
  EXPECT_TRUE(base::mkdirAll(tools).ok());
  auto entries = base::listDir("/usr/bin");
  EXPECT_TRUE(entries);
  if (!entries) return "";
  for (const auto& name : entries.value()) {
    if (std::find(left.begin(), left.end(), name) != left.end()) continue;
    EXPECT_EQ(::symlink(("/usr/bin/" + name).c_str(), (tools + "/" + name).c_str()), 0) << name;
  }
  return tools + ":/usr/sbin";
}

// Without perf or py-spy, and without a pprof endpoint it knows of, the daemon
// samples the stacks of busy programs itself: a stripped Debian binary spending its
// time in a shared library, a program with a named hot function, a Go service and
// a program of Debian's Python.
TEST(IncidentCapture, ProgramsAreNamedFromTheDaemonsOwnStackSamples) {
  testing::TempDir dir;
  std::string error;
  const std::string spinnerBin = testing::buildNativeSpinner(dir.path(), &error);
  ASSERT_FALSE(spinnerBin.empty()) << error;
  testing::GoPprofService svc(testing::mapAllocSource(), "vesk-unlisted", {});
  ASSERT_EQ(svc.error(), "");
  testing::Child spinner({spinnerBin});
  testing::Child xz({"xz", "-9", "-T1", "-c", "/dev/urandom"}, "/dev/null");
  const std::string script = dir.write("hot.py",
                                       "def vesk_hot_loop():\n"
                                       "    total = 0\n"
                                       "    while True:\n"
                                       "        total = (total + 7) % 1000003\n"
                                       "vesk_hot_loop()\n");
  testing::Child py({"/usr/bin/python3", script});
  const std::string path = pathWithout(dir, {"perf", "py-spy"});

  const std::string logDir = dir.file("log");
  const std::string cfg =
      dir.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                 "}\n"
                                 "sampling: {interval_sec: 1, window_sec: 2}\n"
                                 "cooldown_sec: 1\n"
                                 "collection: {total_timeout_sec: 40, perf_record_duration: 2, "
                                 "max_suspect_pids: 8}\n"
                                 "thresholds:\n"
                                 "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                 "  process: {cpu_percent: 10, mem_percent: 101}\n");
  Child d = Child::daemon(cfg, dir.file("out.txt"), path);

  struct Want {
    pid_t pid;
    const char* lang;
    const char* prefix;
    const char* flame;
    std::optional<model::IncidentMeta> meta;
    std::string name;
  } wants[] = {
      {spinner.pid(), "native", "hotspot(cpu): vesk_spin_here  sampled ", "native-flame-", {}, ""},
      {xz.pid(),
       "native",
       "hotspot(cpu): lzma_code  liblzma.so.5  sampled ",
       "native-flame-",
       {},
       ""},
      {svc.pid(), "go", "hotspot(cpu): main.indexWords  sampled ", "native-flame-", {}, ""},
      {py.pid(), "python", "hotspot(cpu): vesk_hot_loop  ", "pyspy-flame-", {}, ""},
  };
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  auto missing = [&] {
    return std::any_of(std::begin(wants), std::end(wants), [](const Want& w) { return !w.meta; });
  };
  while (missing() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (Want& w : wants)
      if (!w.meta) w.meta = diagnosisOf(logDir + "/incidents", w.pid, &w.name);
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.waitExit(std::chrono::seconds(60)), 0) << testing::readAll(dir.file("out.txt"));

  for (const Want& w : wants) {
    const std::string id = std::to_string(w.pid);
    ASSERT_TRUE(w.meta) << "no completed incident with a hotspot of pid " << id << "\n"
                        << testing::readAll(logDir + "/monitor.log");
    EXPECT_EQ(w.meta->SuspectLangs.at(id), w.lang);
    const std::string inc = logDir + "/incidents/" + w.name;
    const std::string& hot = w.meta->SuspectHotspots.at(id);
    EXPECT_EQ(hot.rfind(w.prefix, 0), 0u)
        << hot << "\n"
        << testing::readAll(inc + "/native-stacks-" + id + ".txt");
    EXPECT_GT(testing::readAll(inc + "/" + w.flame + id + ".svg").size(), 0u) << id;
    EXPECT_NE(hot.find("  sampled "), std::string::npos) << hot;
  }
  // Sampling never left a target stopped or traced.
  for (pid_t pid : {spinner.pid(), xz.pid(), svc.pid()}) {
    std::string status = testing::readAll("/proc/" + std::to_string(pid) + "/status");
    EXPECT_NE(status.find("TracerPid:\t0\n"), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace vesk
