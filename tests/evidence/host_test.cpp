/*
 * Tests the host snapshot collectors, which write framed text sections into an incident directory.
 * Each section is headed "===== title =====" and holds either the tool's output or a bracketed
 * marker such as [unavailable], [no such file] or [empty]. With PATH pointed at an empty
 * directory, the exact text is pinned for a host with no tools. Other tests run against the real
 * system with live child processes and a fake /proc root. Native backtraces try pstack before gdb
 * and skip the daemon's own PID.
 */
#include "evidence/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fs.h"
#include "base/strings.h"
#include "command/runner.h"
#include "evidence/hotspot.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

using testing::readAll;
using testing::TempDir;

// With no tool on PATH every section still has its header and one framed line.
TEST(Snapshot, EverySectionIsWrittenWhenNoToolIsInstalled) {
  // PATH points at an empty directory, so every tool lookup fails and each section records its
  // missing program.
  TempDir dir, empty;
  testing::PathOverride path(empty.path());

  ASSERT_TRUE(CollectSystem(dir.path()).ok());
  // loadavg and meminfo report cat as missing, and the dmesg pipeline reports bash. Those sections
  // go through those programs rather than reading files directly.
  EXPECT_EQ(readAll(dir.file("system.txt")),
            "===== uptime =====\n[unavailable] uptime not installed\n\n"
            "===== free -m =====\n[unavailable] free not installed\n\n"
            "===== loadavg =====\n[unavailable] cat not installed\n\n"
            "===== meminfo =====\n[unavailable] cat not installed\n\n"
            "===== vmstat 1 5 =====\n[unavailable] vmstat not installed\n\n"
            "===== iostat -xz 1 5 =====\n[unavailable] iostat not installed\n\n"
            "===== sar -n DEV 1 3 =====\n[unavailable] sar not installed\n\n"
            "===== dmesg | tail =====\n[unavailable] bash not installed\n\n");

  ASSERT_TRUE(CollectTop(dir.path(), 10).ok());
  // Unlike system.txt, sections here are separated by two blank lines, and the last one has no
  // trailing blank line.
  EXPECT_EQ(readAll(dir.file("top.txt")),
            "===== ps auxf (full tree) =====\n[unavailable] ps not installed\n\n\n"
            "===== top by CPU (top 10) =====\n[unavailable] bash not installed\n\n\n"
            "===== top by MEM (top 10) =====\n[unavailable] bash not installed\n");

  ASSERT_TRUE(CollectNet(dir.path()).ok());
  EXPECT_EQ(readAll(dir.file("net.txt")),
            "===== ss -s =====\n[unavailable] ss not installed\n\n"
            "===== ss -tnp (TCP) =====\n[unavailable] ss not installed\n\n"
            "===== sar -n DEV 1 3 =====\n[unavailable] sar not installed\n\n"
            "===== sar -n TCP,ETCP 1 3 =====\n[unavailable] sar not installed\n");

  const std::string iotop =
      "===== iotop -boP -n 3 (全局) =====\n[unavailable] iotop not installed\n";
  // The global iotop section comes first, followed by one pidstat section per PID in the order
  // given.
  ASSERT_TRUE(CollectIO(dir.path(), {7, 8}).ok());
  EXPECT_EQ(readAll(dir.file("io.txt")),
            iotop +
                "\n===== pidstat -d -p 7 1 3 =====\n[unavailable] pidstat not installed\n"
                "\n===== pidstat -d -p 8 1 3 =====\n[unavailable] pidstat not installed\n");
  // The second call replaces io.txt rather than appending to it. With no PIDs, only the iotop
  // section remains.
  ASSERT_TRUE(CollectIO(dir.path(), {}).ok());
  EXPECT_EQ(readAll(dir.file("io.txt")), iotop);

  ASSERT_TRUE(CollectThreads(dir.path(), 7).ok());
  // These headers carry the exit code. 127 is the usual "command not found" status.
  EXPECT_EQ(readAll(dir.file("threads-7.txt")),
            "===== ps -T -p 7 (rc=127) =====\n[unavailable] ps not installed\n\n"
            "===== pidstat -t -p 7 1 3 (rc=127) =====\n[unavailable] pidstat not installed\n");

  ASSERT_TRUE(CollectNativeBT(dir.path(), 7).ok());
  EXPECT_EQ(readAll(dir.file("native-bt-7.txt")),
            "=== pstack (rc=127) ===\n[unavailable] pstack not installed\n\n"
            "=== gdb (rc=127) ===\n[unavailable] gdb not installed\n");

  struct stat st {};
  ASSERT_EQ(::stat(dir.file("system.txt").c_str(), &st), 0);
  // Snapshot files are private to the owner: mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Snapshot, TopTablesHoldTheHeaderAndNProcesses) {
  testing::QuietLoginShell shell;
  TempDir dir;
  ASSERT_TRUE(CollectTop(dir.path(), 3).ok());
  std::string text = readAll(dir.file("top.txt"));
  // rfind with position 0 is a prefix test: real ps output starts with its USER header line.
  ASSERT_EQ(text.rfind("===== ps auxf (full tree) =====\nUSER", 0), 0u) << text;
  for (const std::string title : {"top by CPU (top 3)", "top by MEM (top 3)"}) {
    size_t at = text.find("===== " + title + " =====\n");
    ASSERT_NE(at, std::string::npos) << title;
    std::string body = text.substr(text.find('\n', at) + 1);
    body = body.substr(0, body.find("\n\n"));
    std::vector<std::string> lines = base::split(base::trim(body), "\n");
    // The header plus the 3 requested processes gives 4 lines, and the header's first field is
    // PID.
    ASSERT_EQ(lines.size(), 4u) << body;
    EXPECT_EQ(base::splitFields(lines[0])[0], "PID") << body;
  }
}

TEST(Snapshot, ProcSectionsOfLiveVanishedAndFakeProcesses) {
  testing::QuietLoginShell shell;
  TempDir dir;
  testing::Child sleeper({"sleep", "60"});
  ASSERT_GT(sleeper.pid(), 0);
  testing::Child gone({"true"});
  int64_t gonePid = gone.pid();
  // gone has exited and been reaped before CollectProc runs, so its /proc entries are absent.
  gone.wait();

  ASSERT_TRUE(CollectProc(dir.path(), {sleeper.pid(), gonePid}).ok());
  const std::string id = std::to_string(sleeper.pid());
  std::string live = readAll(dir.file("proc-" + id + ".txt"));
  const std::string titles[] = {"/proc/" + id + "/cmdline",        "/proc/" + id + "/exe ->",
                                "/proc/" + id + "/cwd ->",         "/proc/" + id + "/status",
                                "/proc/" + id + "/smaps_rollup",   "/proc/" + id + "/io",
                                "/proc/" + id + "/stack (kernel)", "fd count",
                                "/proc/" + id + "/limits"};
  // The titles must appear in this order: each one is found at or after the previous offset.
  size_t last = 0;
  for (const auto& t : titles) {
    size_t at = live.find("===== " + t + " =====\n");
    ASSERT_NE(at, std::string::npos) << t;
    EXPECT_GE(at, last) << t;
    last = at;
  }
  // The NUL-separated command line prints with spaces, and the exe section shows the link target.
  EXPECT_EQ(live.rfind("===== /proc/" + id + "/cmdline =====\nsleep 60\n===== /proc/" + id +
                           "/exe -> =====\n/usr/bin/sleep\n",
                       0),
            0u)
      << live;
  EXPECT_NE(live.find("\nName:\tsleep\n"), std::string::npos);
  size_t fd = live.find("===== fd count =====\n");
  ASSERT_NE(fd, std::string::npos);
  int64_t open = 0;
  // 21 is the length of "===== fd count =====\n". The count follows it up to the next newline, and
  // stdin, stdout and stderr make it at least 3.
  std::string count = live.substr(fd + 21, live.find('\n', fd + 21) - fd - 21);
  ASSERT_TRUE(base::parseInt(count, open)) << count;
  EXPECT_GE(open, 3);

  const std::string g = std::to_string(gonePid);
  // A vanished process yields [no such file] for every file and 0 open fds. Unlike in system.txt,
  // the last section ends without a newline.
  EXPECT_EQ(readAll(dir.file("proc-" + g + ".txt")),
            "===== /proc/" + g + "/cmdline =====\n[no such file]\n===== /proc/" + g +
                "/exe -> =====\n[no such file]\n===== /proc/" + g +
                "/cwd -> =====\n[no such file]\n===== /proc/" + g +
                "/status =====\n[no such file]\n===== /proc/" + g +
                "/smaps_rollup =====\n[no such file]\n===== /proc/" + g +
                "/io =====\n[no such file]\n===== /proc/" + g +
                "/stack (kernel) =====\n[no such file]\n===== fd count =====\n0\n\n===== /proc/" +
                g + "/limits =====\n[no such file]");

  // A kernel thread's empty command line; files read from another root, titled /proc.
  TempDir root;
  // An empty cmdline prints as [empty]. The three fd entries give a count of 3, and the exe link
  // is read even though its target does not exist. Titles still say /proc/42 although the files
  // come from root.
  root.write("42/cmdline", "");
  root.write("42/status", "Name:\tkworker\n");
  for (const char* fd : {"0", "1", "2"}) root.write(std::string("42/fd/") + fd, "");
  ASSERT_EQ(::symlink("/usr/bin/fake", root.file("42/exe").c_str()), 0);
  ASSERT_TRUE(CollectProc(dir.path(), {42}, root.path()).ok());
  EXPECT_EQ(readAll(dir.file("proc-42.txt")),
            "===== /proc/42/cmdline =====\n[empty]\n"
            "===== /proc/42/exe -> =====\n/usr/bin/fake\n"
            "===== /proc/42/cwd -> =====\n[no such file]\n"
            "===== /proc/42/status =====\nName:\tkworker\n\n"
            "===== /proc/42/smaps_rollup =====\n[no such file]\n"
            "===== /proc/42/io =====\n[no such file]\n"
            "===== /proc/42/stack (kernel) =====\n[no such file]\n"
            "===== fd count =====\n3\n\n"
            "===== /proc/42/limits =====\n[no such file]");
}

TEST(Snapshot, ProcTriesEveryPidAndReturnsTheFirstWriteError) {
  TempDir dir, empty;
  testing::PathOverride path(empty.path());  // no tools needed here
  // An empty PID list writes no file at all.
  EXPECT_TRUE(CollectProc(dir.path(), {}).ok());
  EXPECT_TRUE(base::listDir(dir.path())->empty());

  // proc-1.txt cannot be written (a directory is in the way); proc-<self> still is.
  ::mkdir(dir.file("proc-1.txt").c_str(), 0755);
  Status e = CollectProc(dir.path(), {1, getpid()});
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().find("proc-1.txt"), std::string::npos) << e.error();
  EXPECT_FALSE(readAll(dir.file("proc-" + std::to_string(getpid()) + ".txt")).empty());

  // A missing output directory makes the call fail, and the directory is not created.
  EXPECT_FALSE(CollectProc(dir.file("missing"), {1}).ok());
  EXPECT_FALSE(base::pathExists(dir.file("missing")));
}

// Attaching gdb to the daemon itself would stop the thread that waits for gdb.
TEST(Snapshot, NativeBacktraceOfTheDaemonItselfIsSkipped) {
  TempDir dir;
  int64_t self = ::getpid();
  ASSERT_TRUE(CollectNativeBT(dir.path(), self).ok());
  std::string text = readAll(dir.file("native-bt-" + std::to_string(self) + ".txt"));
  // Only the marker line is checked, as a prefix; no tool runs for the daemon's own PID.
  EXPECT_EQ(text.rfind("[skipped] pid " + std::to_string(self) + " is this daemon", 0), 0u) << text;
}

// pstack is not installed here: the real gdb takes over and names the spinning function.
TEST(Snapshot, NativeBacktracesFallBackToGdb) {
  // The gdb fallback is only exercised when pstack is absent. A C compiler is needed to build the
  // spinner.
  if (command::look("pstack")) GTEST_SKIP() << "pstack is installed; the fallback is not reachable";
  if (!command::look("gdb") || !command::look("cc")) GTEST_SKIP() << "gdb or cc missing";
  TempDir dir;
  std::string error;
  std::string bin = testing::buildNativeSpinner(dir.path(), &error);
  ASSERT_FALSE(bin.empty()) << error;
  testing::Child spinner({bin});
  ASSERT_GT(spinner.pid(), 0);

  ASSERT_TRUE(CollectNativeBT(dir.path(), spinner.pid()).ok());
  std::string text = readAll(dir.file("native-bt-" + std::to_string(spinner.pid()) + ".txt"));
  // When the host forbids ptrace, gdb cannot attach, so the test is skipped instead of failed.
  if (text.find("ptrace: Operation not permitted") != std::string::npos)
    GTEST_SKIP() << "ptrace is not permitted here: " << text;
  // The failed pstack section comes first with rc=127, followed by gdb's section with rc=0.
  EXPECT_EQ(text.rfind("=== pstack (rc=127) ===\n[unavailable] pstack not installed\n\n"
                       "=== gdb (rc=0) ===\n",
                       0),
            0u)
      << text;
  model::Hotspot h =
      nativeTop(dir.file("native-bt-" + std::to_string(spinner.pid()) + ".txt"), "cpu");
  // The spinner's busy function is expected as the top native frame, with frame #0 as its
  // evidence.
  EXPECT_EQ(h.Func, "vesk_spin_here") << text;
  EXPECT_EQ(h.Evidence, "frame #0");
}

}  // namespace
}  // namespace vesk::evidence
