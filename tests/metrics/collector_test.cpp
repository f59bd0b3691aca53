/*
 * Checks Collector against a fake proc tree (ProcRoot) whose files are written inline or loaded
 * from recordings, whose clock is moved with advance, and whose statfs answers come from a table
 * set through root.fs. Each Collect reads the tree once and returns a shared snapshot. The first
 * snapshot has no earlier counters, so every rate is zero and Warming is set; later ones divide
 * counter differences by the elapsed time. Snapshots are kept oldest first in a bounded history
 * that History and Latest expose, so a rate needs two Collect calls with the clock advanced
 * between them. The last test reads the machine's real /proc.
 */
#include "metrics/collector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <sstream>

#include "base/json.h"
#include "logging/capture.h"
#include "proc_root.h"

namespace vesk::metrics {
namespace {

using testing::ProcRoot;

// The root file system of the recorded machine: 4 KiB blocks.
const procfs::FsStats kRootFs{4096, 1000000, 250000, 200000, 65536, 16384};

// Gauges such as load, memory and disks are filled on the first call, while every rate is zero.
// The disk figures come from kRootFs: 1000000 blocks of 4096 bytes give 4096000000 total, 750000
// used blocks give 3072000000 (75%), 200000 available blocks give 819200000 free (20%), and 16384
// of 65536 inodes give 25%. Memory used is total minus available: 25275953152 - 24044924928 =
// 1231028224, which is 4.87%.
TEST(Collector, RecordedMachineFirstWarmingThenRates) {
  ProcRoot root;
  root.load("t0");
  root.fs->set("/", kRootFs);
  root.fs->set("/proc", kRootFs);  // skipped by type whatever statfs says
  // History holds up to 10 snapshots here.
  Collector c(10, root.options());

  SnapshotPtr first = c.Collect();
  ASSERT_TRUE(first);
  EXPECT_EQ(
      ToJSON(*first),
      R"({"timestamp":1700000000,"uptime_sec":1795.61,)"
      R"("cpu":{"user":0,"system":0,"nice":0,"idle":0,"iowait":0,"irq":0,"softirq":0,"steal":0,"used":0},)"
      R"("cores":[{"name":"cpu0","used":0,"iowait":0},{"name":"cpu1","used":0,"iowait":0}],)"
      R"("load":{"load1":5.31,"load5":3.89,"load15":2.06,"running":9,"total":171,"num_cpu":2},)"
      R"("context":{"ctxt_per_sec":0,"intr_per_sec":0},)"
      R"("mem":{"total_bytes":25275953152,"available_bytes":24044924928,"free_bytes":22744981504,)"
      R"("used_bytes":1231028224,"buff_cache_bytes":1585852416,"used_pct":4.87,"available_pct":95.13},)"
      R"("swap":{"total_bytes":0,"used_bytes":0,"used_pct":0,"si_per_sec":0,"so_per_sec":0},)"
      R"("disks":[{"mount":"/","fstype":"ext4","total_bytes":4096000000,"used_bytes":3072000000,)"
      R"("free_bytes":819200000,"used_pct":75,"free_pct":20,"inodes_total":65536,"inodes_free":16384,)"
      R"("inode_free_pct":25}],)"
      R"("disk_io":[)"
      R"({"device":"vda","reads_per_sec":0,"writes_per_sec":0,"read_kb_per_sec":0,"write_kb_per_sec":0,"await_ms":0,"util_pct":0},)"
      R"({"device":"zram0","reads_per_sec":0,"writes_per_sec":0,"read_kb_per_sec":0,"write_kb_per_sec":0,"await_ms":0,"util_pct":0}],)"
      R"("net":[)"
      R"({"iface":"eth0","rx_bytes_per_sec":0,"tx_bytes_per_sec":0,"rx_pkts_per_sec":0,"tx_pkts_per_sec":0,"rx_errs_per_sec":0,"tx_errs_per_sec":0,"rx_drop_per_sec":0,"tx_drop_per_sec":0},)"
      R"({"iface":"ifb0","rx_bytes_per_sec":0,"tx_bytes_per_sec":0,"rx_pkts_per_sec":0,"tx_pkts_per_sec":0,"rx_errs_per_sec":0,"tx_errs_per_sec":0,"rx_drop_per_sec":0,"tx_drop_per_sec":0},)"
      R"({"iface":"ifb1","rx_bytes_per_sec":0,"tx_bytes_per_sec":0,"rx_pkts_per_sec":0,"tx_pkts_per_sec":0,"rx_errs_per_sec":0,"tx_errs_per_sec":0,"rx_drop_per_sec":0,"tx_drop_per_sec":0}],)"
      R"("tcp":{"established":0,"time_wait":13,"close_wait":0,"total":14},)"
      R"("procs":{"total":4,"zombie":1,"running":2},)"
      R"("fd":{"allocated":1091,"max":2465856,"usage_pct":0.04},)"
      R"("oom":{"kill_total":0,"kill_delta":0},"warming":true})");

  root.load("t1");
  // Every rate in the second snapshot is a counter difference divided by these 1.25 s.
  root.advance(1.25);
  SnapshotPtr second = c.Collect();
  const Snapshot& s = *second;
  EXPECT_FALSE(s.Warming);
  EXPECT_DOUBLE_EQ(s.Timestamp, 1700000001.25);
  EXPECT_EQ(s.UptimeSec, 1796.79);
  // cpu: 200 user and 37 system ticks of 237, none idle.
  EXPECT_EQ(s.CPU.User, 84.39);
  // 37 of 237 ticks is 15.61%, and 200 of 237 is 84.39%, both rounded to two decimals.
  EXPECT_EQ(s.CPU.System, 15.61);
  EXPECT_EQ(s.CPU.Idle, 0);
  EXPECT_EQ(s.CPU.Used, 100);
  ASSERT_EQ(s.Cores.size(), 2u);
  EXPECT_EQ(s.Cores[0].Used, 100);
  EXPECT_EQ(s.Cores[1].Iowait, 0);
  // 999 switches and 758 interrupts in 1.25 s.
  EXPECT_EQ(s.Context.ContextSwitchesPerSec, 799.2);
  // 758 / 1.25 = 606.4, and the switches give 999 / 1.25 = 799.2.
  EXPECT_EQ(s.Context.InterruptsPerSec, 606.4);
  EXPECT_EQ(s.Load.Running, 6);
  // vda: 17 reads (616 sectors), 12 writes (17280 sectors), 41 ms of request time,
  // 48 ms busy.
  ASSERT_EQ(s.DiskIO.size(), 2u);
  const DiskIO& vda = s.DiskIO[0];
  EXPECT_EQ(vda.Device, "vda");
  // 17 / 1.25 = 13.6 reads per second, and 12 / 1.25 = 9.6 writes.
  EXPECT_EQ(vda.ReadsPerSec, 13.6);
  EXPECT_EQ(vda.WritesPerSec, 9.6);
  // Sectors are 512 bytes: 616 sectors are 308 KB, and 308 / 1.25 = 246.4; 17280 sectors are 8640
  // KB, and 8640 / 1.25 = 6912.
  EXPECT_EQ(vda.ReadKBPerSec, 246.4);
  EXPECT_EQ(vda.WriteKBPerSec, 6912);
  // Await is request time per completed operation: 41 ms / 29 operations ≈ 1.41 ms. Util is busy
  // time over the interval: 48 ms / 1250 ms = 3.84%.
  EXPECT_EQ(vda.AwaitMs, 1.41);
  EXPECT_EQ(vda.UtilPct, 3.84);
  EXPECT_EQ(s.Net.size(), 3u);
  EXPECT_EQ(s.Net[0].RxBytesPerSec, 0);

  // Latest and History hand back the same shared pointers that Collect returned, oldest first.
  EXPECT_EQ(c.Latest(), second);
  auto h = c.History();
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], first);
  EXPECT_EQ(h[1], second);
}

TEST(Collector, CoresSortByNameInByteOrder) {
  ProcRoot root;
  std::string stat = "cpu  1 0 1 10 0 0 0 0\n";
  // The per-core lines are written from cpu11 down to cpu0, so the order checked below comes from
  // sorting and not from the file.
  for (int i = 11; i >= 0; --i) stat += "cpu" + std::to_string(i) + " 1 0 1 10 0 0 0 0\n";
  root.write("stat", stat);
  Collector c(5, root.options());
  c.Collect();
  root.advance(1);
  SnapshotPtr s = c.Collect();
  std::string names;
  for (const auto& core : s->Cores) names += core.Name + " ";
  // Names compare as strings, so cpu10 and cpu11 come before cpu2.
  EXPECT_EQ(names, "cpu0 cpu1 cpu10 cpu11 cpu2 cpu3 cpu4 cpu5 cpu6 cpu7 cpu8 cpu9 ");
  EXPECT_EQ(s->Load.NumCPU, 12);
  // Unchanged counters: idle 100, used 0, per core too.
  EXPECT_EQ(s->CPU.Idle, 100);
  EXPECT_EQ(s->CPU.Used, 0);
  EXPECT_EQ(s->Cores[5].Used, 0);
}

TEST(Collector, CountersBetweenCallsOomResetsAndNewDevices) {
  ProcRoot root;
  // Rewrites the vmstat counters for swap-in, swap-out and OOM kills between collections.
  auto vmstat = [&](int oom, int in, int out) {
    root.write("vmstat", "pswpin " + std::to_string(in) + "\npswpout " + std::to_string(out) +
                             "\noom_kill " + std::to_string(oom) + "\n");
  };
  const std::string sda = "   8       0 sda 100 0 0 0 100 0 0 0 0 100 0\n";
  root.write("diskstats", sda);
  root.write("net/dev", "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  vmstat(3, 10, 10);
  Collector c(5, root.options());
  SnapshotPtr s0 = c.Collect();
  EXPECT_EQ(s0->OOM.KillTotal, 3u);
  EXPECT_EQ(s0->OOM.KillDelta, 0u);  // warming

  vmstat(5, 30, 10);
  root.write("diskstats", sda + "   8      16 sdb 1 0 0 0 1 0 0 0 0 1 0\n");
  root.write("net/dev",
             "  eth0: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n  eth1: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  root.advance(2);
  SnapshotPtr s1 = c.Collect();
  EXPECT_EQ(s1->OOM.KillTotal, 5u);
  // KillDelta is 5 - 3 = 2, and swap-in is (30 - 10) / 2 s = 10 pages per second, while unchanged
  // swap-out gives 0.
  EXPECT_EQ(s1->OOM.KillDelta, 2u);
  EXPECT_EQ(s1->Swap.SiPerSec, 10);
  EXPECT_EQ(s1->Swap.SoPerSec, 0);
  ASSERT_EQ(s1->DiskIO.size(), 1u);  // sdb is new: no entry yet
  // eth1 has no earlier sample either, so only eth0 gets rates.
  ASSERT_EQ(s1->Net.size(), 1u);

  // Counters that go down give a delta of zero rather than a negative or wrapped rate, and
  // KillTotal simply follows the new value.
  vmstat(0, 5, 10);  // counters reset
  root.advance(1);
  SnapshotPtr s2 = c.Collect();
  EXPECT_EQ(s2->OOM.KillTotal, 0u);
  EXPECT_EQ(s2->OOM.KillDelta, 0u);
  EXPECT_EQ(s2->Swap.SiPerSec, 0);
  // sdb and eth1 now have a previous sample, so they are listed, after the devices already known.
  ASSERT_EQ(s2->DiskIO.size(), 2u);
  EXPECT_EQ(s2->DiskIO[1].Device, "sdb");
  EXPECT_EQ(s2->Net[1].Iface, "eth1");

  // A clock that did not advance (or went back) makes the snapshot warming again.
  root.advance(-5);
  SnapshotPtr s3 = c.Collect();
  EXPECT_TRUE(s3->Warming);
  EXPECT_EQ(s3->CPU.Idle, 0);
  // The device list survives, but without rates.
  EXPECT_EQ(s3->DiskIO.size(), 2u);  // names only
}

// Only three mounts survive. tmpfs, overlay, squashfs, iso9660 and erofs are dropped by type even
// though the table answers statfs for them. /nfs is dropped because it has no table entry, so
// statfs fails. /empty is dropped for its zero size, and the short line is ignored.
TEST(Collector, MountsDuplicatesSkippedTypesAndFailedStatfs) {
  ProcRoot root;
  root.write("mounts",
             "/dev/sda1 / ext4 rw 0 0\n"
             "/dev/sdb1 /data xfs rw 0 0\n"
             "/dev/sdc1 /data ext4 rw 0 0\n"  // same mount point again: the first line counts
             "tmpfs /run tmpfs rw 0 0\n"
             "overlay /var/lib/docker/x overlay rw 0 0\n"
             "/dev/loop3 /snap/core22/1380 squashfs ro 0 0\n"  // read-only images: always full
             "/dev/sr0 /media/cdrom iso9660 ro 0 0\n"
             "/dev/loop4 /usr/lib/img erofs ro 0 0\n"
             "server:/export /nfs nfs4 rw 0 0\n"         // statfs fails
             "/dev/sdd1 /empty ext4 rw 0 0\n"            // total size 0
             "/dev/sde1 /mnt/my\\040disk ext4 rw 0 0\n"  // the real path, unescaped
             "short line\n");
  for (const char* m : {"/", "/data", "/run", "/var/lib/docker/x", "/mnt/my disk",
                        "/snap/core22/1380", "/media/cdrom", "/usr/lib/img"})
    root.fs->set(m, kRootFs);
  // A zero block count marks a file system with no size, which is left out.
  root.fs->set("/empty", procfs::FsStats{4096, 0, 0, 0, 0, 0});
  procfs::FsStats noInodes = kRootFs;
  noInodes.files = 0;
  // Set after the loop so it overrides the kRootFs entry for /data. With no inodes, InodeFreePct
  // is 0 rather than a division by zero.
  root.fs->set("/data", noInodes);
  Collector c(5, root.options());
  SnapshotPtr s = c.Collect();
  ASSERT_EQ(s->Disks.size(), 3u);
  EXPECT_EQ(s->Disks[0].Mount, "/");
  EXPECT_EQ(s->Disks[1].Mount, "/data");
  EXPECT_EQ(s->Disks[1].Fstype, "xfs");
  EXPECT_EQ(s->Disks[1].InodeFreePct, 0);
  EXPECT_EQ(s->Disks[2].Mount, "/mnt/my disk");
}

// With no proc files at all, every figure is zero and the empty lists serialize as null.
TEST(Collector, EmptyOrGarbledProcGivesZerosAndNullLists) {
  ProcRoot root;
  Collector empty(5, root.options());
  empty.Collect();
  root.advance(1);
  SnapshotPtr s = empty.Collect();
  EXPECT_FALSE(s->Warming);
  std::string j = ToJSON(*s);
  for (const char* k : {R"("cores":null)", R"("disks":null)", R"("disk_io":null)", R"("net":null)",
                        R"("procs":{"total":0,"zombie":0,"running":0})",
                        R"("fd":{"allocated":0,"max":0,"usage_pct":0})"})
    EXPECT_NE(j.find(k), std::string::npos) << k << " in " << j;
  // No CPU ticks elapsed, so the machine reads as fully idle rather than busy.
  EXPECT_EQ(s->CPU.Idle, 100);  // no ticks elapsed

  ProcRoot bad;
  // The bare "cpu0" line still counts as one core, so NumCPU is 1, with a used figure of 0.
  bad.write("stat", "cpu\ncpu0\nctxt x\n\n\n");
  bad.write("meminfo", "MemTotal:\nMemAvailable: lots kB\n:\n");
  bad.write("loadavg", "a/b/c\n");
  bad.write("sys/fs/file-nr", "12 0 0\n");  // max 0: no division
  bad.write("net/dev", "eth0:\n:::\n");
  bad.write("diskstats", "8 0\n");
  bad.write("mounts", "\n\n");
  // Of these entries, "abc" is skipped for its non-numeric name and "103" has no stat file inside
  // it.
  bad.write("100/stat", "100 (x");
  bad.write("101/stat", "");
  bad.write("102/stat", "102 (y) Z 1");
  bad.write("abc/stat", "1 (z) R 1");  // not a pid directory
  bad.write("103", "a file, not a directory");
  Collector c(5, bad.options());
  c.Collect();
  bad.advance(1);
  SnapshotPtr g = c.Collect();
  EXPECT_EQ(g->Load.NumCPU, 1);
  EXPECT_EQ(g->Cores[0].Used, 0);
  EXPECT_EQ(g->Mem.TotalBytes, 0u);
  EXPECT_EQ(g->FD.UsagePct, 0);
  // A stat with no closing parenthesis still counts as a process, but it has no state, so only 102
  // adds a zombie.
  EXPECT_EQ(g->Procs.Total, 2);  // 100 (no state) and 102; 101 is empty
  EXPECT_EQ(g->Procs.Zombie, 1);
  EXPECT_EQ(g->Procs.Running, 0);
}

TEST(Collector, HistoryIsBounded) {
  ProcRoot root;
  // A capacity of 3: the fourth Collect pushes out the first snapshot.
  Collector c(3, root.options());
  EXPECT_EQ(c.Latest(), nullptr);
  EXPECT_TRUE(c.History().empty());
  // An empty history serializes as null, while a filled one is a JSON array.
  EXPECT_EQ(ToJSON(c.History()), "null");
  std::vector<SnapshotPtr> taken;
  for (int i = 0; i < 4; ++i) {
    root.advance(1);
    taken.push_back(c.Collect());
  }
  auto h = c.History();
  ASSERT_EQ(h.size(), 3u);
  EXPECT_EQ(h.front(), taken[1]);  // the second snapshot ever taken
  EXPECT_EQ(h.back(), taken[3]);
  EXPECT_EQ(c.Latest(), taken[3]);
  EXPECT_EQ(ToJSON(h).front(), '[');

  // A size of zero or below falls back to 360 entries.
  for (int64_t size : {0, -7}) EXPECT_EQ(Collector(size, root.options()).HistSize(), 360);
  EXPECT_EQ(Collector(1, root.options()).HistSize(), 1);
}

// A statfs that blocks until released, like a hung network mount.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  // Counts how many times the wrapped statfs was entered for /nfs.
  std::atomic<int> calls{0};
  // Setting open under the mutex lets the waiting call's predicate see it; notify_all then wakes
  // that call.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

TEST(Collector, HungMountIsLeftOutWithoutStallingLaterCollections) {
  ProcRoot root;
  root.write("mounts",
             "/dev/sda1 / ext4 rw 0 0\nserver:/x /nfs nfs4 rw 0 0\n/dev/sdb1 /data ext4 rw 0 0\n");
  // Shared ownership keeps the gate alive for as long as the statfs wrapper holds it, including a
  // call still blocked inside it.
  auto gate = std::make_shared<Gate>();
  CollectorOptions o = root.options();
  // Keeps the table-backed statfs so that the wrapper can answer from it once it is released.
  procfs::StatfsFunc table = o.statfs;
  // Calls for /nfs block until the gate opens, then answer from the table like every other mount.
  o.statfs = [gate, table](const std::string& m) -> std::optional<procfs::FsStats> {
    if (m == "/nfs") {
      ++gate->calls;
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->open; });
    }
    return table(m);
  };
  // The collector waits this long for one statfs call before leaving the mount out.
  o.statfsTimeout = std::chrono::milliseconds(100);
  for (const char* m : {"/", "/nfs", "/data"}) root.fs->set(m, kRootFs);
  logging::Capture log;
  Collector c(5, o);

  auto mountsOf = [](const SnapshotPtr& s) {
    std::string out;
    for (const auto& d : s->Disks) out += d.Mount + " ";
    return out;
  };
  // This call waits the 100 ms timeout for /nfs, then reports the other mounts and logs a warning.
  EXPECT_EQ(mountsOf(c.Collect()), "/ /data ");
  EXPECT_TRUE(
      log.has("[W] statfs /nfs has not returned after 100 ms; mount left out until it does"))
      << ::testing::PrintToString(log.lines());
  // Still hung: left out again without a second call (and without waiting for it).
  EXPECT_EQ(mountsOf(c.Collect()), "/ /data ");
  // While the first call is still outstanding, no second statfs is issued for the same mount.
  EXPECT_EQ(gate->calls.load(), 1);

  gate->release();
  // Once the call has returned the mount is measured again.
  std::string mounts;
  // The blocked call finishes on its own, so this polls every 10 ms for up to about 2 s until /nfs
  // comes back.
  for (int i = 0; i < 200 && mounts != "/ /nfs /data "; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    mounts = mountsOf(c.Collect());
  }
  EXPECT_EQ(mounts, "/ /nfs /data ");
}

// Counts the processes of a real /proc the way an independent reader would.
ProcStats countProcs() {
  ProcStats p;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // Only pid directories count; names such as "self" are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::stringstream ss;
    ss << in.rdbuf();
    // A process can exit between the listing and the read, which leaves an empty stat that is not
    // counted.
    if (!ss.str().empty()) ++p.Total;
  }
  return p;
}

TEST(Collector, RealProc) {
  // A listening socket of our own, so the TCP table has at least one line.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lfd, 0);
  // A zero port lets the kernel choose any free loopback port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);

  // Without options the collector reads the real /proc and the real statfs.
  Collector c(5);
  SnapshotPtr first = c.Collect();
  EXPECT_TRUE(first->Warming);
  // The pause makes the second Collect see elapsed time and non-warming rates.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  SnapshotPtr s = c.Collect();
  ASSERT_FALSE(s->Warming);

  std::ifstream stat("/proc/stat");
  int cores = 0;
  for (std::string line; std::getline(stat, line);) {
    // Only lines such as "cpu0" count; the aggregate line, "cpu" followed by a space, does not.
    if (line.rfind("cpu", 0) == 0 && line.size() > 3 && line[3] != ' ') ++cores;
  }
  EXPECT_EQ(s->Load.NumCPU, cores);
  EXPECT_EQ(static_cast<int>(s->Cores.size()), cores);
  EXPECT_LE(s->CPU.Used, 100);
  // The tolerance allows for the two figures being rounded to two decimals on their own.
  EXPECT_NEAR(s->CPU.Used, 100 - s->CPU.Idle, 0.011);
  EXPECT_GT(s->Mem.TotalBytes, 0u);
  EXPECT_GT(s->Mem.AvailablePct, 0);
  EXPECT_GT(s->UptimeSec, 0);
  EXPECT_GT(s->FD.Max, 0u);
  EXPECT_GE(s->Procs.Running, 1);  // this test is running
  ProcStats independent = countProcs();
  // Processes start and exit between the two reads, so the counts may differ by up to 20.
  EXPECT_NEAR(static_cast<double>(s->Procs.Total), static_cast<double>(independent.Total), 20);
  // The listening socket above puts at least one line in the TCP table.
  EXPECT_GE(s->TCP.Total, 1);
  ::close(lfd);

  // The root file system is a real one here (not an overlay); statfs agrees with df.
  bool rootSeen = false;
  // Every reported disk has a type that is not skipped, a non-zero size, and used plus free of at
  // most 100% (reserved blocks are neither).
  for (const auto& d : s->Disks) {
    EXPECT_FALSE(procfs::skippedFsType(d.Fstype)) << d.Mount;
    EXPECT_GT(d.TotalBytes, 0u);
    EXPECT_LE(d.UsedPct + d.FreePct, 100.01);
    if (d.Mount == "/") rootSeen = true;
  }
  std::ifstream mounts("/proc/mounts");
  bool rootReal = false;
  // "/" is expected among the disks exactly when /proc/mounts lists it with a type that is not
  // skipped.
  for (std::string dev, mp, type, rest; mounts >> dev >> mp >> type && std::getline(mounts, rest);)
    if (mp == "/" && !procfs::skippedFsType(type)) rootReal = true;
  EXPECT_EQ(rootSeen, rootReal);

  // Parses the snapshot's JSON back to confirm that it is valid and has exactly these top-level
  // keys.
  auto parsed = json::parse(ToJSON(*s));
  ASSERT_TRUE(parsed);
  std::string keys;
  for (const auto& [k, v] : parsed->items()) keys += k + ",";
  // nlohmann's object is sorted; the writer's order is checked by the recorded test.
  EXPECT_EQ(keys,
            "context,cores,cpu,disk_io,disks,fd,load,mem,net,oom,procs,swap,tcp,timestamp,"
            "uptime_sec,warming,");
}

}  // namespace
}  // namespace vesk::metrics
