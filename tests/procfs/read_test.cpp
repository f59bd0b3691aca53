/*
 * Tests the /proc readers against live child processes, a fake proc root built in a temporary
 * directory, and the real /proc. It covers text and link reads, the bracketed failure strings, PID
 * listing, mount filtering, and the memory, load and CPU readings. startChild forks and execs a
 * program, then polls readCmdline until the new argument list shows, so later reads see the exec'd
 * image. reap kills and waits for the child, so reads after it hit a vanished PID. Most tests pass
 * the temporary proc directory as the root, so parsing is checked against exact known text.
 */
#include "procfs/read.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/fs.h"
#include "support/temp_dir.h"

namespace vesk::procfs {
namespace {

using vesk::testing::TempDir;

// Starts program with one argument and waits until exec has replaced the command
// line (the name changes a moment before the new arguments are in place).
pid_t startChild(const std::string& program, const std::string& name) {
  // The child execs the program with argv[0] set to name and the single argument "30", which sleep
  // takes as seconds to run.
  pid_t child = ::fork();
  // If exec fails, the child leaves through _exit(127), so it never runs the parent's test code or
  // flushes the parent's stdio buffers a second time.
  if (child == 0) {
    ::execl(program.c_str(), name.c_str(), "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Polls up to 400 times at 5 ms, about 2 s in all. On timeout it returns anyway, and the test's
  // own cmdline checks then fail.
  for (int i = 0; i < 400 && readCmdline(child) != name + " 30"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return child;
}

// SIGKILL then waitpid reaps the child, so its /proc entry is gone for the reads that follow.
void reap(pid_t child) {
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcfsRead, ProcessFilesAndFramedFailures) {
  TempDir dir;
  pid_t child = startChild("/bin/sleep", "sleep");
  // readComm returns the name without its trailing newline, while readProc on the same file
  // returns the raw text "sleep\n".
  EXPECT_EQ(readComm(child), "sleep");
  EXPECT_EQ(readCmdline(child), "sleep 30");
  EXPECT_EQ(readProc(pidPath("/proc", child, "comm")), "sleep\n");
  reap(child);
  // After reap, readProc reports the failure as a bracketed string, while readCmdline and readComm
  // below give an empty string.
  EXPECT_EQ(readProc(pidPath("/proc", child, "status")), "[no such file]");
  EXPECT_EQ(readCmdline(child), "");
  EXPECT_EQ(readComm(child), "");
  // readlinkProc frames a missing link the same way, whereas plain readlink returns "" for a
  // missing path.
  EXPECT_EQ(readlinkProc(pidPath("/proc", child, "exe")), "[no such file]");
  EXPECT_EQ(readlink("/nonexistent"), "");
  // An empty file reads as "" from readProc, and readText yields a present but empty value; a
  // missing file yields no value at all.
  EXPECT_EQ(readProc(dir.write("empty", "")), "");
  EXPECT_EQ(readText(dir.file("empty")), "");
  EXPECT_FALSE(readText(dir.file("missing")));
  // Reading a directory gives "[error] read <path>: " followed by a reason; rfind with position 0
  // is a starts-with check.
  EXPECT_EQ(readProc(dir.path()).rfind("[error] read " + dir.path() + ": ", 0), 0u);
  EXPECT_FALSE(readText(dir.path()));

  // A fake proc root: cmdline with NUL separators, comm with blanks around it.
  dir.write("proc/55/cmdline", std::string("a\0b\0", 4));
  // The pid path is built under the given root. "a\0b\0" becomes "a b" (the NULs between arguments
  // turn into spaces and the trailing one is dropped), and "  worker\n" is trimmed at both ends to
  // "worker".
  dir.write("proc/55/comm", "  worker\n");
  EXPECT_EQ(readCmdline(55, dir.file("proc")), "a b");
  EXPECT_EQ(readComm(55, dir.file("proc")), "worker");
}

TEST(ProcfsRead, PermissionDeniedWhenNotRoot) {
  // Root can read every file under /proc, so the denial below cannot be produced there.
  if (::geteuid() == 0) GTEST_SKIP() << "running as root: every /proc file is readable";
  // The kernel lets only privileged users read a process's stack file, so an ordinary user gets
  // the framed "[permission denied]".
  EXPECT_EQ(readProc("/proc/1/stack"), "[permission denied]");
}

// A program removed after it started shows as "<path> (deleted)" in its exe link.
TEST(ProcfsRead, ExeOfARunningDeletedProgram) {
  TempDir dir;
  std::string copy = dir.file("sleeper");
  // A private copy of sleep can be unlinked while it runs without touching the system binary.
  std::filesystem::copy_file("/bin/sleep", copy);
  ::chmod(copy.c_str(), 0755);
  pid_t child = startChild(copy, "sleeper");
  ExeLink live = readExe(child);
  EXPECT_EQ(live.path, copy);
  EXPECT_TRUE(live.readable);
  EXPECT_FALSE(live.deleted);
  ::unlink(copy.c_str());
  // After unlink the kernel appends " (deleted)" to the link target. readExe strips it back to the
  // same path and sets deleted, and the link stays readable.
  ExeLink gone = readExe(child);
  EXPECT_EQ(gone.path, copy);
  EXPECT_TRUE(gone.readable);
  EXPECT_TRUE(gone.deleted);
  reap(child);
  // Once the process is reaped, every field is back at its empty default.
  ExeLink vanished = readExe(child);
  EXPECT_EQ(vanished.path, "");
  EXPECT_FALSE(vanished.readable);
  EXPECT_FALSE(vanished.deleted);
}

// Only directories named by a number count. "self", "0", "012" and "3x" are rejected, and so is
// "77" because it is a plain file.
TEST(ProcfsRead, PidsInListingOrNameOrder) {
  TempDir dir;
  for (const char* d : {"1", "2", "10", "100", "self", "0", "012", "3x"})
    EXPECT_TRUE(base::mkdirAll(dir.file("proc/" + std::string(d))).ok());
  dir.write("proc/77", "a file, not a process");
  // Name order compares the names as strings, so "1", "10", "100", "2" sort as 1, 10, 100, 2
  // rather than numerically.
  auto byName = listPids(dir.file("proc"), PidOrder::Name);
  ASSERT_TRUE(byName);
  EXPECT_EQ(*byName, (std::vector<int64_t>{1, 10, 100, 2}));
  // The default order is the directory listing order, which the filesystem does not fix, so the
  // test sorts before comparing.
  auto listed = listPids(dir.file("proc"));
  ASSERT_TRUE(listed);
  std::sort(listed->begin(), listed->end());
  EXPECT_EQ(*listed, (std::vector<int64_t>{1, 2, 10, 100}));
  // A missing root yields no value, not an empty list.
  EXPECT_FALSE(listPids(dir.file("missing")));

  auto real = listPids("/proc");
  ASSERT_TRUE(real);
  // The real /proc must list this test's own process.
  EXPECT_NE(std::find(real->begin(), real->end(), ::getpid()), real->end());
}

TEST(ProcfsRead, MountsWithoutPseudoFileSystems) {
  TempDir dir;
  dir.write("proc/mounts",
            "proc /proc proc rw 0 0\n"
            "/dev/sda1 / ext4 rw 0 0\n"
            "tmpfs /run tmpfs rw 0 0\n"
            "server:/export /nfs nfs4 rw 0 0\n"
            "none /weird ext4 rw 0 0\n"
            "/dev/loop0 /snap/core squashfs ro 0 0\n"
            "sshfs#me@h: /sshfs fuse.sshfs rw 0 0\n"
            "/dev/sdc1 /usb fuseblk rw 0 0\n"
            "/dev/zz0 /unlisted zzfs rw 0 0\n"
            "/dev/sdb1 /mnt/my\\040disk xfs rw 0 0\n");
  // "nodev" marks file system types that need no block device. zzfs is deliberately absent from
  // this list.
  dir.write("proc/filesystems",
            "nodev\tproc\nnodev\ttmpfs\nnodev\tnfs4\n\text4\n\txfs\n\tsquashfs\n"
            "nodev\tfuse\n\tfuseblk\n");
  // Joins the mount points the filter keeps into one "|"-terminated string, so order and escaping
  // are checked in a single compare.
  auto points = [&](MountFilter f) {
    std::string out;
    for (const Mount& m : readMounts(dir.file("proc"), f)) out += m.point + "|";
    return out;
  };
  // Network and FUSE file systems count as real disks; only device-backed ones have
  // a device; read-only images are never disks.
  EXPECT_EQ(points(MountFilter::Real), "/|/nfs|/weird|/sshfs|/usb|/unlisted|/mnt/my disk|");
  // With the type list, only types without "nodev" qualify. /weird, whose source is "none", is
  // also left out, and the octal escape \040 in a mount point is decoded to a space.
  EXPECT_EQ(points(MountFilter::DeviceBacked), "/|/usb|/mnt/my disk|");
  // Without the type list, the fixed skipped set still holds.
  ::unlink(dir.file("proc/filesystems").c_str());
  // Without the list, /nfs, /sshfs and the unknown zzfs pass the device-backed filter, while proc,
  // tmpfs, squashfs and /weird still stay out.
  EXPECT_EQ(points(MountFilter::DeviceBacked), "/|/nfs|/sshfs|/usb|/unlisted|/mnt/my disk|");
  ::unlink(dir.file("proc/mounts").c_str());
  // A missing mounts file gives an empty list.
  EXPECT_EQ(points(MountFilter::Real), "");
}

TEST(ProcfsRead, MeminfoLoadavgAndCpuMeterOnAFakeRoot) {
  TempDir dir;
  std::string proc = dir.file("proc");
  // Used percent works out to (1000 - 200 free - 50 buffers) / 1000 = 75.
  dir.write("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nBuffers: 50 kB\n");
  dir.write("proc/loadavg", "0.50 0.25 1.00 1/100 123\n");
  // CpuMeter takes this line as its baseline when it is constructed.
  dir.write("proc/stat", "cpu 100 0 100 800 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(*usedMemPercent(*readMeminfo(proc)), 75);
  EXPECT_EQ(readLoadavg(proc).load15, 1);
  CpuMeter m(proc);
  // Deltas are user 50, system 50, idle 50 and iowait 50. Busy is 100 out of a total of 200,
  // giving 50 percent.
  dir.write("proc/stat", "cpu 150 0 150 850 50 0 0 0\n");  // 100 busy of 200
  EXPECT_EQ(m.Percent(), 50);
  // A second reading with no change returns 0 rather than no value.
  EXPECT_EQ(m.Percent(), 0);  // nothing elapsed
  ::unlink(dir.file("proc/stat").c_str());
  ::unlink(dir.file("proc/meminfo").c_str());
  ::unlink(dir.file("proc/loadavg").c_str());
  // An unreadable stat file gives no value, and the meter keeps its last good reading.
  EXPECT_FALSE(m.Percent());
  CpuMeter late(proc);  // constructed while /proc/stat was unreadable
  dir.write("proc/stat", "cpu 200 0 200 850 50 0 0 0\n");
  // Measured from 150/150/850/50 to 200/200/850/50: busy grows by 100 and idle by 0, giving 100
  // percent.
  EXPECT_EQ(m.Percent(), 100);   // since the last reading that worked
  // The first successful read only sets a baseline and returns no value; the next read returns 0
  // because nothing changed.
  EXPECT_FALSE(late.Percent());  // no previous reading to measure from
  EXPECT_EQ(late.Percent(), 0);
  // A missing meminfo gives no value, while a missing loadavg gives all-zero fields.
  EXPECT_FALSE(readMeminfo(proc));
  EXPECT_EQ(readLoadavg(proc).load1, 0);
}

TEST(ProcfsRead, RealProc) {
  auto mem = readMeminfo("/proc");
  ASSERT_TRUE(mem);
  auto used = usedMemPercent(*mem);
  ASSERT_TRUE(used);
  EXPECT_GT(*used, 0);
  EXPECT_LT(*used, 100);
  // total is the count after the slash in loadavg, so at least this process is counted.
  EXPECT_GE(readLoadavg("/proc").total, 1);
  CpuMeter m("/proc");
  auto pct = m.Percent();
  ASSERT_TRUE(pct);
  EXPECT_GE(*pct, 0);
  EXPECT_LE(*pct, 100);
  for (const Mount& d : readMounts("/proc", MountFilter::Real))
    EXPECT_FALSE(skippedFsType(d.fstype)) << d.point;
  // The kernel keeps comm to 15 characters, so the test executable's name appears cut short.
  EXPECT_EQ(readComm(::getpid()), "vesk_procfs_tes");  // comm holds 15 characters
}

}  // namespace
}  // namespace vesk::procfs
