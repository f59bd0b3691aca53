/*
 * Runs JvmCommand and the functions around it against real processes: a Java program that spins in
 * one method on one line, and a small C program named java that only counts SIGQUIT. Program
 * starts each one as a Child, waits for "ready" in its output file, and asks it to end at the end
 * of its scope. The cases run the JVM as root, under uid 65534 through setpriv, or in a mount
 * namespace with its own /tmp. The tests check thread dumps, heap info, perf counters, perf maps
 * and a CPU profile. They also check that refused, stopped or reduced-signal processes keep
 * running without stray signals, and that files placed in /tmp by another user are neither used
 * nor written through.
 */
#include "probe/jvm_attach.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "probe/jvm_parse.h"
#include "support/as_nobody.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::probe {
namespace {

using std::chrono::milliseconds;
using testing::Child;
using testing::readAll;
using testing::TempDir;

// The loop is on one line, so every sample of it names the same line.
constexpr const char* kSpinJava = R"(public class Spin {
  static long mixHashes(long h) {
    for (int i = 0; i < 100000000; i++) { h ^= h << 13; h ^= h >>> 7; h ^= h << 17; }
    return h;
  }
  public static void main(String[] args) throws Exception {
    Thread idle = new Thread(() -> {
      try { Thread.sleep(1000000000L); } catch (InterruptedException e) { }
    }, "idle");
    idle.setDaemon(true);
    idle.start();
    System.out.println("ready");
    System.out.flush();
    long h = 1;
    while (true) h = mixHashes(h);
  }
}
)";

// Counts SIGQUIT and prints the count on SIGTERM: a process named java that is no JVM.
constexpr const char* kNotAJvmC = R"(#include <signal.h>
#include <string.h>
#include <unistd.h>
static volatile sig_atomic_t quits;
static void onQuit(int s) { (void)s; quits++; }
static void onTerm(int s) {
  char msg[] = "quits=0\n";
  (void)s;
  msg[6] = (char)('0' + (quits > 9 ? 9 : quits));
  write(1, msg, strlen(msg));
  _exit(0);
}
int main(void) {
  signal(SIGQUIT, onQuit);
  signal(SIGTERM, onTerm);
  write(1, "ready\n", 6);
  for (;;) pause();
}
)";

// std::system returns the shell's status, and only 0 counts as success.
bool run(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Spin.class and the fake java, built once; readable by every user.
const TempDir& programs() {
  // Built on the first call and never freed, so all tests share one compile. A failed build is
  // reported with ADD_FAILURE, but the directory is still returned.
  static TempDir* dir = [] {
    auto* d = new TempDir();
    ::chmod(d->path().c_str(), 0755);
    d->write("Spin.java", kSpinJava);
    d->write("notjvm.c", kNotAJvmC);
    if (!run("javac -d " + d->path() + " " + d->file("Spin.java")) ||
        !run("cc -o " + d->file("java") + " " + d->file("notjvm.c")))
      ADD_FAILURE() << "cannot build the test programs";
    // Other uids must be able to enter the directory and load Spin.class.
    run("chmod -R a+rX " + d->path());
    return d;
  }();
  return *dir;
}

// Still running; a child that ended is left unreaped for its owner to reap.
bool alive(pid_t pid) {
  // WNOWAIT reports an exit without reaping it, and WNOHANG leaves si_pid at 0 while the child
  // still runs. A failing waitid counts as not alive.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == 0;
}

bool waitForText(const std::string& path, const std::string& text, pid_t pid) {
  // Polls every 50 ms for up to 600 rounds, about 30 s, and stops early once the process has
  // ended.
  for (int i = 0; i < 600; ++i) {
    if (readAll(path).find(text) != std::string::npos) return true;
    if (!alive(pid)) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

bool exists(const std::string& path) {
  // lstat makes a symlink or socket count as present without following it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A program of programs() started with argv; its output in out.txt of its own
// directory. Killed and reaped by the test at the end.
class Program {
 public:
  explicit Program(const std::vector<std::string>& argv) {
    ::chmod(dir_.path().c_str(), 0755);
    // Output goes to out.txt, so the readiness line and any thread dump the JVM prints on SIGQUIT
    // can be read back.
    child_ = std::make_unique<Child>(argv, out());
    // ready_ stays false if "ready" never appears, and the test then asserts on it with the output
    // attached.
    ready_ = waitForText(out(), "ready", pid());
  }
  // Asked to end first, so that a JVM removes its socket and counter file itself.
  ~Program() {
    // SIGCONT comes before SIGTERM so that a process a test left stopped can act on the request to
    // end.
    if (pid() <= 0) return;
    ::kill(pid(), SIGCONT);
    ::kill(pid(), SIGTERM);
    // Waits up to 10 s (200 rounds of 50 ms) before releasing the Child; alive() does not reap, so
    // the exit is still there for the Child.
    for (int i = 0; i < 200 && alive(pid()); ++i) std::this_thread::sleep_for(milliseconds(50));
    child_.reset();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  pid_t pid() const { return child_->pid(); }
  bool ready() const { return ready_; }
  std::string out() const { return dir_.file("out.txt"); }
  std::string output() const { return readAll(out()); }
  // The trigger file in the program's own /tmp, and its attach socket.
  std::string trigger() const { return tmpOf(".attach_pid"); }
  // The path where the JVM's attach socket for this pid lives.
  std::string socket() const { return tmpOf(".java_pid"); }

 private:
  std::string tmpOf(const std::string& prefix) const {
    // In tests the program is pid 1 of no namespace of its own: the host pid is its pid.
    return "/proc/" + std::to_string(pid()) + "/root/tmp/" + prefix + std::to_string(pid());
  }
  TempDir dir_;
  std::unique_ptr<Child> child_;
  bool ready_ = false;
};

// Options go before -cp and the class name, so the JVM takes them as its own.
std::vector<std::string> java(std::vector<std::string> options = {}) {
  std::vector<std::string> argv = {"java", "-Xmx64m"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-cp", programs().path(), "Spin"});
  return argv;
}

// setpriv sets the real and effective uid and gid to 65534 and clears supplementary groups before
// it runs argv.
std::vector<std::string> asNobody(std::vector<std::string> argv) {
  std::vector<std::string> full = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

// A JVM with a private /tmp of its own: a tmpfs in a mount namespace of its own.
std::vector<std::string> privateTmp() {
  // Private propagation keeps the tmpfs on /tmp inside the new namespace. The shell enters the
  // programs directory before mounting, copies the classes into the new /tmp, and then execs java,
  // so the JVM keeps the pid that Program waits on.
  return {"unshare",
          "-m",
          "--propagation",
          "private",
          "sh",
          "-c",
          "cd " + programs().path() +
              " && mount -t tmpfs -o mode=1777 tmpfs /tmp && mkdir /tmp/app &&"
              " cp Spin*.class /tmp/app && exec java -Xmx64m -cp /tmp/app Spin"};
}

// Thread.print of pid: the main thread's top frame.
std::string mainTopFrame(const std::string& raw) {
  // A reply that fails to parse becomes "reply: <error>", so the failing expectation shows why.
  auto text = ParseAttachReply(raw);
  if (!text) return "reply: " + text.error();
  // Frames[0] of the thread named main is its top frame.
  for (const JavaThread& t : ParseThreadDump(*text).Threads)
    if (t.Name == "main") return t.Frames.empty() ? "no frames" : FrameText(t.Frames[0]);
  return "no main thread";
}

TEST(JvmCommand, ThreadDumpOfJvmsOfAnotherUserAndWithAPrivateTmp) {
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  struct Case {
    std::string what;
    std::vector<std::string> argv;
  } cases[] = {
      {"root", java()},
      {"nobody", asNobody(java())},
      {"private /tmp", privateTmp()},
  };
  for (const auto& c : cases) {
    Program jvm(c.argv);
    ASSERT_TRUE(jvm.ready()) << c.what << ": " << jvm.output();
    // Gives the JVM up to 20 s to start its attach listener and answer.
    auto raw = JvmCommand(jvm.pid(), "Thread.print -l", milliseconds(20000));
    ASSERT_TRUE(raw.ok()) << c.what << ": " << raw.error();
    EXPECT_EQ(mainTopFrame(*raw), "Spin.mixHashes (Spin.java:3)") << c.what;
    // The trigger file must be removed after the command, while the socket stays for later
    // commands.
    EXPECT_FALSE(exists(jvm.trigger())) << c.what;
    EXPECT_TRUE(exists(jvm.socket())) << c.what;
    // A second command finds the listener running.
    auto heap = JvmCommand(jvm.pid(), "GC.heap_info", milliseconds(20000));
    ASSERT_TRUE(heap.ok()) << c.what << ": " << heap.error();
    EXPECT_NE(HeapInfoText(*heap).valueOr("").find("garbage-first heap"), std::string::npos)
        << *heap;

    // A single read of up to 64 KiB is parsed as the counter file.
    auto fd = OpenHsperfdata(jvm.pid());
    ASSERT_TRUE(fd.ok()) << c.what << ": " << fd.error();
    std::string bytes(64 << 10, '\0');
    ssize_t n = ::read(*fd, bytes.data(), bytes.size());
    ::close(*fd);
    ASSERT_GT(n, 0);
    auto counters = ParseHsperfdata(bytes.substr(0, static_cast<size_t>(n)));
    ASSERT_TRUE(counters.ok()) << counters.error();
    EXPECT_EQ(counters->Strings.at("sun.rt.javaCommand"), "Spin");
    EXPECT_GT(ReadJvmMemory(*counters).HeapMax, 0);
    EXPECT_TRUE(alive(jvm.pid())) << c.what;
  }
  // The private /tmp is not the host's.
  Program jvm(privateTmp());
  ASSERT_TRUE(jvm.ready());
  ASSERT_TRUE(JvmCommand(jvm.pid(), "GC.heap_info", milliseconds(20000)).ok());
  // The host's /tmp must hold no socket for this pid, so the command reached the JVM through
  // /proc/<pid>/root.
  EXPECT_FALSE(exists("/tmp/.java_pid" + std::to_string(jvm.pid())));
}

TEST(JvmCommand, ProfileAndPerfMapOfASpinningJvm) {
  Program jvm(java());
  ASSERT_TRUE(jvm.ready()) << jvm.output();
  JavaProfile profile;
  // Four dumps 300 ms apart are each added together with the per-thread CPU times read at that
  // moment.
  for (int i = 0; i < 4; ++i) {
    auto raw = JvmCommand(jvm.pid(), "Thread.print -l", milliseconds(20000));
    ASSERT_TRUE(raw.ok()) << raw.error();
    auto cpu = JvmThreadCpuMs(jvm.pid());
    ASSERT_TRUE(cpu.ok()) << cpu.error();
    // CPU times are keyed by thread id, and the launcher's first thread has the process's pid as
    // its id.
    EXPECT_TRUE(cpu->count(jvm.pid()));  // the launcher's first thread is one of them
    // A reply that fails to parse adds an empty dump.
    profile.add(ParseAttachReply(*raw).valueOr(""), *cpu);
    std::this_thread::sleep_for(milliseconds(300));
  }
  JavaHotspot h = profile.hotspot();
  EXPECT_EQ(h.Func, "Spin.mixHashes");
  EXPECT_EQ(h.Location, "Spin.java:3");
  EXPECT_NE(h.Evidence.find("of CPU over 4 dumps"), std::string::npos) << h.Evidence;
  // Folded stacks list frames from the outermost, joined by ';', with a space before the count.
  EXPECT_NE(profile.foldedText().find("Spin.main;Spin.mixHashes "), std::string::npos)
      << profile.foldedText();

  // Compiler.perfmap makes the JVM write its map, which OpenJvmPerfMap then opens.
  auto reply = JvmCommand(jvm.pid(), "Compiler.perfmap", milliseconds(20000));
  ASSERT_TRUE(reply.ok()) << reply.error();
  ASSERT_TRUE(ParseAttachReply(*reply).ok()) << *reply;
  auto fd = OpenJvmPerfMap(jvm.pid());
  ASSERT_TRUE(fd.ok()) << fd.error();
  std::string map;
  char buf[65536];
  // Reads until end of file or an error.
  for (ssize_t n; (n = ::read(*fd, buf, sizeof buf)) > 0;) map.append(buf, n);
  struct stat st {};
  ASSERT_EQ(::fstat(*fd, &st), 0);
  ::close(*fd);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // its code addresses are no other user's business
  EXPECT_NE(map.find(" long Spin.mixHashes(long)\n"), std::string::npos) << map.substr(0, 400);
  // The map starts with a hex code address.
  EXPECT_EQ(map.rfind("0x", 0), 0u);
  ::unlink(("/tmp/perf-" + std::to_string(jvm.pid()) + ".map").c_str());
  EXPECT_TRUE(alive(jvm.pid()));
}

TEST(JvmCommand, RefusedWithoutSignallingAndTheProcessRunsOn) {
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string refusal;
  } cases[] = {
      {"attach disabled", java({"-XX:+DisableAttachMechanism"}),
       "-XX:+DisableAttachMechanism is on the command line"},
      {"attach disabled from the environment",
       {"env", "JAVA_TOOL_OPTIONS=-XX:+DisableAttachMechanism", "java", "-Xmx64m", "-cp",
        programs().path(), "Spin"},
       "-XX:+DisableAttachMechanism is in JAVA_TOOL_OPTIONS"},
      {"not a JVM", {programs().file("java")}, "not a JVM"},
  };
  for (const auto& c : cases) {
    Program p(c.argv);
    ASSERT_TRUE(p.ready()) << c.what << ": " << p.output();
    // JvmAttachRefusal and JvmCommand must give the same reason, and the command must fail within
    // 3 s.
    EXPECT_NE(JvmAttachRefusal(p.pid()).find(c.refusal), std::string::npos)
        << c.what << ": " << JvmAttachRefusal(p.pid());
    auto r = JvmCommand(p.pid(), "Thread.print -l", milliseconds(3000));
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_NE(r.error().find(c.refusal), std::string::npos) << r.error();
    // No trigger file may be left behind, and no "Full thread dump" in the output shows that the
    // JVM was never sent SIGQUIT.
    EXPECT_FALSE(exists(p.trigger())) << c.what;
    EXPECT_TRUE(alive(p.pid())) << c.what;
    EXPECT_EQ(p.output().find("Full thread dump"), std::string::npos) << c.what;
    if (c.what == "not a JVM") {  // it counts the SIGQUITs it got
      ::kill(p.pid(), SIGTERM);
      // The process may exit right after writing its count, so an existing out.txt is accepted
      // too; the count itself is checked next.
      EXPECT_TRUE(waitForText(p.out(), "quits=", p.pid()) || exists(p.out()));
      // quits=0 shows the process named java never got a SIGQUIT.
      EXPECT_NE(p.output().find("quits=0"), std::string::npos) << p.output();
    }
  }
}

TEST(JvmCommand, AJvmWithReducedSignalsIsAskedWithoutASignal) {
  // It cannot be signalled, so it starts its attach listener at once.
  Program jvm(java({"-Xrs"}));
  ASSERT_TRUE(jvm.ready()) << jvm.output();
  // The refusal text notes that SIGQUIT is not caught, yet the command still succeeds because the
  // listener is already running.
  EXPECT_NE(JvmAttachRefusal(jvm.pid()).find("SIGQUIT is not caught"), std::string::npos);
  auto raw = JvmCommand(jvm.pid(), "Thread.print -l", milliseconds(20000));
  ASSERT_TRUE(raw.ok()) << raw.error();
  EXPECT_EQ(mainTopFrame(*raw), "Spin.mixHashes (Spin.java:3)");
  EXPECT_FALSE(exists(jvm.trigger()));
  EXPECT_TRUE(alive(jvm.pid()));
  // With its listener gone, it is refused rather than signalled.
  ASSERT_EQ(::unlink(jvm.socket().c_str()), 0);
  // With the socket removed, the only way to reach the JVM would be a signal, so the command must
  // be refused.
  auto r = JvmCommand(jvm.pid(), "Thread.print -l", milliseconds(3000));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("SIGQUIT is not caught"), std::string::npos) << r.error();
  EXPECT_FALSE(exists(jvm.trigger()));
  EXPECT_TRUE(alive(jvm.pid()));
}

TEST(JvmCommand, OnlyTheAllowedCommands) {
  using namespace std::literals;
  // With sv, the literal "Thread.print -l\0VM.flags" keeps its NUL as one 24-byte command. It, the
  // empty command, and the forms without or with extra arguments must all be rejected.
  for (std::string_view cmd : {"VM.system_properties"sv, "Thread.print"sv, "GC.heap_info -all"sv,
                               "Thread.print -l\0VM.flags"sv, ""sv}) {
    // The error must come from the allow-list even though the target, this test process, is not a
    // JVM.
    auto r = JvmCommand(::getpid(), cmd, milliseconds(1000));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("not allowed"), std::string::npos) << r.error();
  }
  EXPECT_NE(JvmAttachRefusal(::getpid()).find("not a JVM"), std::string::npos);
  // Pid 0 must be reported as no process.
  EXPECT_NE(JvmAttachRefusal(0).find("no process"), std::string::npos);
}

TEST(JvmCommand, AJvmThatDoesNotAnswerInTime) {
  Program jvm(java());
  ASSERT_TRUE(jvm.ready());
  ::kill(jvm.pid(), SIGSTOP);
  // The stopped JVM cannot start its listener, so the command gives up after 1.5 s and must have
  // removed its trigger.
  auto r = JvmCommand(jvm.pid(), "Thread.print -l", milliseconds(1500));
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("did not start its attach listener"), std::string::npos) << r.error();
  EXPECT_FALSE(exists(jvm.trigger()));
  ::kill(jvm.pid(), SIGCONT);
  // The signals it had pending now find no trigger: it prints a dump and runs on.
  EXPECT_TRUE(waitForText(jvm.out(), "Full thread dump", jvm.pid()));
  // The dump it printed shows it took the signal as an ordinary SIGQUIT and kept running.
  EXPECT_TRUE(alive(jvm.pid()));
}

TEST(JvmCommand, FilesPlantedInTmpByAnotherUser) {
  if (!testing::canRunAsNobody()) GTEST_SKIP() << "needs root and setpriv";
  // Holds a file whose content must survive every case; 0755 lets other uids reach it.
  TempDir victim;
  ::chmod(victim.path().c_str(), 0755);
  const std::string kept = victim.write("kept", "kept\n");
  struct Case {
    std::string what;
    std::string plant;  // Python run as nobody, {id} the JVM's pid
    std::string command;
    std::string refusal;  // "" when the command goes ahead
  } cases[] = {
      {"a socket of the attacker's where the JVM's goes",
       "import socket; socket.socket(socket.AF_UNIX).bind('/tmp/.java_pid{id}')", "Thread.print -l",
       ""},
      {"a link where the trigger goes",
       "import os; os.symlink('" + kept + "', '/tmp/.attach_pid{id}')", "Thread.print -l", ""},
      {"a link where the perf map goes",
       "import os; os.symlink('" + kept + "', '/tmp/perf-{id}.map')", "Compiler.perfmap",
       "not the JVM user's own file"},
  };
  for (const auto& c : cases) {
    Program jvm(java());
    ASSERT_TRUE(jvm.ready());
    const std::string id = std::to_string(jvm.pid());
    std::string code = c.plant;
    // Puts the JVM's pid where {id} stands.
    code.replace(code.find("{id}"), 4, id);
    // The file is placed under uid 65534, while the JVM runs as root.
    ASSERT_EQ(testing::runAsNobody({"/usr/bin/python3", "-c", code}), 0) << c.what;
    auto raw = JvmCommand(jvm.pid(), c.command, milliseconds(20000));
    if (c.refusal.empty()) {
      // The JVM takes its socket back; the attacker's is never spoken to.
      ASSERT_TRUE(raw.ok()) << c.what << ": " << raw.error();
      EXPECT_EQ(mainTopFrame(*raw), "Spin.mixHashes (Spin.java:3)") << c.what;
      struct stat st {};
      // The socket at the JVM's path must belong to uid 0, the JVM's user, so the planted one was
      // replaced.
      ASSERT_EQ(::lstat(jvm.socket().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 0u) << c.what;
    } else {
      ASSERT_FALSE(raw.ok()) << c.what;
      EXPECT_NE(raw.error().find(c.refusal), std::string::npos) << raw.error();
    }
    // An unchanged file shows that nothing was written through a planted link.
    EXPECT_EQ(readAll(kept), "kept\n") << c.what;
    EXPECT_TRUE(alive(jvm.pid())) << c.what;
    // Removes all three paths for this pid, so nothing planted or created outlives the case.
    for (const std::string& f :
         {"/tmp/.attach_pid" + id, "/tmp/.java_pid" + id, "/tmp/perf-" + id + ".map"})
      ::unlink(f.c_str());
  }
}

}  // namespace
}  // namespace vesk::probe
