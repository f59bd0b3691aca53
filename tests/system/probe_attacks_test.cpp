// The built daemon, started as a service manager starts it (a session leader with
// no terminal), captures one incident of programs that local users run to turn its
// diagnosis against it. The incident completes in its time, the daemon is idle and
// running afterwards, no root-only name appears, and no target is left traced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/fs.h"
#include "model/model.h"
#include "support/as_nobody.h"
#include "support/daemon_binary.h"
#include "support/hostile_programs.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"
#include "support/traced_target.h"

namespace vesk {
namespace {

using testing::Child;

pid_t startDaemon(const std::string& config, const std::string& out) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();  // no controlling terminal, and the leader of its session
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0644);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    int null = ::open("/dev/null", O_RDONLY | O_NOCTTY);
    ::dup2(null, 0);
    ::setenv("DEBUGINFOD_URLS", "http://127.0.0.1:9/", 1);  // never to be used
    ::execl(testing::daemonBinary().c_str(), "vesk", "-config", config.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string statField(pid_t pid, int field) {
  std::string stat = testing::readAll("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return "";
  std::istringstream in(stat.substr(paren + 2));
  std::string v;
  for (int i = 3; i <= field && in >> v; ++i) {
  }
  return v;
}

std::vector<pid_t> childrenOf(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || name[0] < '0' || name[0] > '9') continue;
    if (statField(std::stoi(name), 4) == std::to_string(parent)) out.push_back(std::stoi(name));
  }
  return out;
}

TEST(ProbeAttacks, OneIncidentOfHostileProgramsCompletesAndLeavesTheDaemonWhole) {
  ASSERT_TRUE(testing::canRunAsNobody());
  testing::TempDir work, fifoDir, zeroDir, ttyDir, bombDir, vforkDir, pyDir;
  int master = -1, slave = -1;
  char slaveName[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
  ::close(slave);
  std::string err;
  struct Target {
    std::string bin;
    std::unique_ptr<Child> child;
  } targets[] = {
      {testing::buildDebugLinkSpinner(fifoDir.path(), "", &err), nullptr},
      {testing::buildDebugLinkSpinner(zeroDir.path(), "/dev/zero", &err), nullptr},
      {testing::buildDebugLinkSpinner(ttyDir.path(), slaveName, &err), nullptr},
      {testing::buildDemangleBombs(bombDir.path(), &err), nullptr},
      {testing::buildVforker(vforkDir.path(), &err, 20000000), nullptr},
      {testing::buildFakePython(pyDir.path(), &err), nullptr},
  };
  for (Target& t : targets) {
    ASSERT_NE(t.bin, "") << err;
    t.child = std::make_unique<Child>(testing::asNobodyArgv({t.bin}));
    testing::waitForExec(t.child->pid(), t.bin);
  }

  const std::string logDir = work.file("log");
  const int totalTimeout = 20;
  const std::string cfg =
      work.write("vesk.yaml", "paths: {log_dir: " + logDir +
                                  "}\n"
                                  "sampling: {interval_sec: 1, window_sec: 2}\n"
                                  "cooldown_sec: 1\n"
                                  "collection: {total_timeout_sec: " +
                                  std::to_string(totalTimeout) +
                                  ", perf_record_duration: 2, py_spy_record_duration: 2, "
                                  "max_suspect_pids: 8, top_n_processes: 10}\n"
                                  "thresholds:\n"
                                  "  system: {cpu_percent: 101, mem_percent: 101}\n"
                                  "  process: {cpu_percent: 5, mem_percent: 101}\n");
  const pid_t daemon = startDaemon(cfg, work.file("out.txt"));

  // Incidents come one after the other (other programs of the machine may be busy
  // too) until each target has been a suspect of a completed one. Meanwhile no
  // probe of the daemon may live past its deadline (the job's 2 s and 10 s more).
  std::map<pid_t, std::string> incidentOf;  // target -> incident directory
  std::map<pid_t, std::chrono::steady_clock::time_point> probesSeen;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
  auto allSeen = [&] {
    for (Target& t : targets)
      if (incidentOf.count(t.child->pid()) == 0) return false;
    return true;
  };
  while (!allSeen() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto now = std::chrono::steady_clock::now();
    for (pid_t child : childrenOf(daemon)) {
      if (testing::readAll("/proc/" + std::to_string(child) + "/cmdline").find("vesk-probe") ==
          std::string::npos)
        continue;  // the evidence tools have time-outs of their own
      auto [it, fresh] = probesSeen.emplace(child, now);
      EXPECT_LT(now - it->second, std::chrono::seconds(13)) << "probe " << child << " lives on";
    }
    auto names = base::listDir(logDir + "/incidents");
    if (!names) continue;
    for (const std::string& name : *names) {
      auto text = base::readFile(logDir + "/incidents/" + name + "/meta.jsonl");
      if (!text) continue;
      auto m = model::ParseIncidentMeta(*text);
      if (!m || m->Status != "completed") continue;
      EXPECT_LE(m->ElapsedSec, totalTimeout + 5) << name;
      // The suspects whose evidence was collected (past max_suspect_pids none is).
      for (const auto& [pid, lang] : m->SuspectLangs)
        incidentOf.emplace(static_cast<pid_t>(std::stoll(pid)), logDir + "/incidents/" + name);
    }
  }
  for (Target& t : targets)
    ASSERT_EQ(incidentOf.count(t.child->pid()), 1u) << t.bin << " was no suspect\n"
                                                    << testing::readAll(logDir + "/monitor.log");

  // A ^C on the terminal that a debug link named reaches no one of vesk's.
  (void)!::write(master, "\x03", 1);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  int status = 0;
  ASSERT_EQ(::waitpid(daemon, &status, WNOHANG), 0) << "the daemon ended";
  EXPECT_EQ(statField(daemon, 7), "0") << "the daemon has a controlling terminal";

  // The daemon stops; no incident starts a debugger on a target any more. Its tools
  // still running (a debugger on a hostile program until its time-out) are ended
  // with it: the probe's own cleanup is what is judged here.
  const std::vector<pid_t> tools = childrenOf(daemon);
  ::kill(daemon, SIGTERM);
  for (int i = 0; i < 300 && ::waitpid(daemon, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (pid_t tool : tools) ::kill(tool, SIGKILL);
  // A debugger killed while attached leaves its stop behind (its collector lets the
  // process go on after it, but the daemon is gone): that is the debugger's.
  if (!tools.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    for (Target& t : targets) ::kill(t.child->pid(), SIGCONT);
  }
  // Every target runs on, traced by nobody; what came of the demangling is bounded,
  // and the made-up interpreter was given up on.
  for (Target& t : targets) {
    const std::string id = std::to_string(t.child->pid());
    // A debugger of a later incident may still hold it, for at most its time-out.
    for (int i = 0; i < 90 && testing::readAll("/proc/" + id + "/status").find("TracerPid:\t0\n") ==
                                  std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string status = testing::readAll("/proc/" + id + "/status");
    EXPECT_NE(status.find("TracerPid:\t0\n"), std::string::npos) << t.bin;
    EXPECT_EQ(status.find("State:\tt"), std::string::npos) << t.bin;
    EXPECT_EQ(status.find("State:\tT"), std::string::npos) << t.bin;
    for (const auto& e : std::filesystem::directory_iterator(incidentOf[t.child->pid()]))
      EXPECT_LT(e.file_size(), 8u << 20) << e.path();
  }
  const std::string py = std::to_string(targets[5].child->pid());
  const std::string dump =
      testing::readAll(incidentOf[targets[5].child->pid()] + "/pyspy-dump-" + py + ".txt");
  EXPECT_NE(dump.find("[unavailable]"), std::string::npos) << dump.substr(0, 500);

  ::close(master);
}

}  // namespace
}  // namespace vesk
