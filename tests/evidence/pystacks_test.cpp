/*
 * Runs a real Python interpreter on a script that spins in one named function while a daemon
 * thread sleeps, then checks that DumpPyStacks writes a per-pid text dump with the interpreter
 * version and the active thread's frames. It also checks that SamplePyStacks writes a flame graph
 * and folded stacks from which ExtractHotspot picks the busy function, and that sampling ends
 * early when the target dies. Other cases run the interpreter in its own mount and pid namespaces,
 * and point the dump at a process without a Python runtime.
 */
#include "evidence/pystacks.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "evidence/hotspot.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

const char* kScript = R"(import threading, time

def vesk_hot_loop(n):
    total = 0
    while True:
        for i in range(n):
            total += i * i
    return total

def idle():
    while True:
        time.sleep(1)

threading.Thread(target=idle, daemon=True).start()
vesk_hot_loop(1000)
)";

TEST(PyStacks, DebiansPython311HotFunction) {
  testing::TempDir dir, incident;
  const std::string script = dir.write("hot.py", kScript);
  testing::Child py({"/usr/bin/python3", script});
  // Half a second lets the interpreter start and reach the loop before it is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string why;
  ASSERT_TRUE(DumpPyStacks(incident.path(), py.pid(), &why)) << why;
  const std::string id = std::to_string(py.pid());
  // pyspyTop reads the same dump file that is loaded as text below, so every failing check can
  // print it.
  model::Hotspot top = pyspyTop(incident.file("pyspy-dump-" + id + ".txt"), "cpu");
  const std::string dump = testing::readAll(incident.file("pyspy-dump-" + id + ".txt"));
  EXPECT_EQ(top.Func, "vesk_hot_loop") << dump;
  EXPECT_NE(dump.find("(CPython 3.11)"), std::string::npos) << dump;
  // The main thread's id equals the process id, so the active thread is found by the pid, and its
  // innermost frame must be the hot loop in the written script.
  EXPECT_NE(dump.find("Thread " + id + " (active)\n    vesk_hot_loop (" + script + ":"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("    <module> (" + script + ":15)\n"), std::string::npos) << dump;

  ASSERT_TRUE(SamplePyStacks(incident.path(), py.pid(), 1, &why)) << why;
  EXPECT_NE(testing::readAll(incident.file("pyspy-flame-" + id + ".svg")).find("vesk_hot_loop"),
            std::string::npos);
  // rfind at position 0 is a prefix test: the line must start with the label and function name,
  // whatever percentage follows.
  EXPECT_EQ(Line(ExtractHotspot(incident.path(), py.pid(), "python", "process_cpu"))
                .rfind("hotspot(cpu): vesk_hot_loop  ", 0),
            0u)
      << testing::readAll(incident.file("py-stacks-" + id + ".folded"));
}

TEST(PyStacks, TargetThatExitsMidway) {
  testing::TempDir dir, incident;
  testing::Child py({"/usr/bin/python3", dir.write("hot.py", kScript)});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Ended well after the probe has started, even a slow one (under a sanitizer, on
  // a loaded machine), and well before the five seconds of the capture are over.
  std::thread killer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    py.stop();
  });
  const auto start = std::chrono::steady_clock::now();
  std::string why;
  // Five seconds are asked for, but the target is stopped after about one and a half. The call
  // must still succeed and return well under four seconds from the start.
  EXPECT_TRUE(SamplePyStacks(incident.path(), py.pid(), 5, &why)) << why;
  killer.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

// An interpreter in its own mount and pid namespaces (as in a container) is read
// through the files it maps and by the ids its threads have there.
TEST(PyStacks, InterpreterInItsOwnNamespaces) {
  testing::TempDir dir, incident;
  const std::string script = dir.write("hot.py", kScript);
  testing::Child box(
      {"unshare", "-mpf", "--mount-proc", "/root/.pyenv/versions/3.12.1/bin/python3.12", script});
  pid_t py = 0;
  // The interpreter is the child of unshare. This polls the children file of unshare's main thread
  // up to 100 times at 50 ms, five seconds in all, until the forked process appears. atoi gives 0
  // while the file is still empty.
  for (int i = 0; i < 100 && py == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::string children = testing::readAll("/proc/" + std::to_string(box.pid()) + "/task/" +
                                                  std::to_string(box.pid()) + "/children");
    py = static_cast<pid_t>(std::atoi(children.c_str()));
  }
  ASSERT_GT(py, 0);
  // The program is the first process of its own pid namespace: ending unshare does
  // not end it.
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{py};
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string why;
  ASSERT_TRUE(DumpPyStacks(incident.path(), py, &why)) << why;
  const std::string dump =
      testing::readAll(incident.file("pyspy-dump-" + std::to_string(py) + ".txt"));
  EXPECT_NE(dump.find("(CPython 3.12)"), std::string::npos) << dump;
  // The dump must label the active thread with the host pid passed to it, and its innermost frame
  // must be the hot loop.
  EXPECT_NE(dump.find("Thread " + std::to_string(py) + " (active)\n    vesk_hot_loop ("),
            std::string::npos)
      << dump;
  ASSERT_TRUE(SamplePyStacks(incident.path(), py, 1, &why)) << why;
  EXPECT_EQ(Line(ExtractHotspot(incident.path(), py, "python", "process_cpu"))
                .rfind("hotspot(cpu): vesk_hot_loop  ", 0),
            0u);
}

TEST(PyStacks, NotAPythonProcess) {
  testing::TempDir incident;
  testing::Child sleeper({"sleep", "30"});
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::string why;
  EXPECT_FALSE(DumpPyStacks(incident.path(), sleeper.pid(), &why));
  // A process without a Python runtime has no _PyRuntime symbol, and the failure reason must name
  // it.
  EXPECT_NE(why.find("_PyRuntime"), std::string::npos) << why;
}

}  // namespace
}  // namespace vesk::evidence
