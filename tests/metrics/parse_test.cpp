#include "metrics/parse.h"

#include <gtest/gtest.h>

namespace vesk::metrics {
namespace {

TEST(MetricsNumbers, RoundingAndRates) {
  struct R {
    double in, want;
  } rs[] = {{0.125, 0.13}, {99.875, 99.88}, {1.004, 1}, {-0.001, 0}, {-5, 0}, {12.345, 12.35}};
  for (const auto& c : rs) EXPECT_DOUBLE_EQ(round2(c.in), c.want) << c.in;

  EXPECT_EQ(perSec(150, 100, 2), 25);
  EXPECT_EQ(perSec(100, 150, 2), 0);  // counter reset: no negative rate
  EXPECT_EQ(perSec(150, 100, 0), 0);
  EXPECT_EQ(perSec(150, 100, -1), 0);
  EXPECT_EQ(perSec(1, 0, 3), 0.33);
}

TEST(MetricsParsers, Vmstat) {
  auto v = parseVmstat("pswpin 12\npswpout\noom_kill 3\n");
  EXPECT_EQ(v.at("pswpin"), 12u);
  EXPECT_EQ(v.count("pswpout"), 0u);
  EXPECT_EQ(v.at("oom_kill"), 3u);
}

TEST(MetricsParsers, DiskstatsSkipsLoopAndRamDevices) {
  auto d = parseDiskstats(
      "   7       0 loop0 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   7      12 loop12 1 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   1       0 ram0 1 0 0 0 0 0 0 0 0 0 0 0\n"
      " 253       0 zram0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"
      "   8       0 sda 100 5 2000 300 50 6 800 400 0 250 700\n"
      "   8       1 sda1 10 0 80 3 5 0 40 4 0 6 7\n"
      "   8      16 sdb 1 2 3\n");  // too short
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d.count("zram0"), 1u);
  const DiskRaw& sda = d.at("sda");
  EXPECT_EQ(sda.rdIOs, 100u);
  EXPECT_EQ(sda.rdSectors, 2000u);
  EXPECT_EQ(sda.rdTicks, 300u);
  EXPECT_EQ(sda.wrIOs, 50u);
  EXPECT_EQ(sda.wrSectors, 800u);
  EXPECT_EQ(sda.wrTicks, 400u);
  EXPECT_EQ(sda.ioTicks, 250u);
  EXPECT_EQ(d.at("sda1").ioTicks, 6u);
}

TEST(MetricsParsers, NetDevSkipsLoopbackAndShortLines) {
  auto n = parseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
      "drop fifo colls carrier compressed\n"
      "    lo:   41140     215    0    0    0     0          0         0    41140     215    0    "
      "0    0     0       0          0\n"
      "  eth0:1000 10 1 2 0 0 0 0 2000 20 3 4 0 0 0 0\n"
      "  eth1: 1 2 3\n"
      "    : 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n");
  ASSERT_EQ(n.size(), 1u);
  const NetRaw& e = n.at("eth0");
  EXPECT_EQ(e.rxBytes, 1000u);
  EXPECT_EQ(e.rxPkts, 10u);
  EXPECT_EQ(e.rxErrs, 1u);
  EXPECT_EQ(e.rxDrop, 2u);
  EXPECT_EQ(e.txBytes, 2000u);
  EXPECT_EQ(e.txPkts, 20u);
  EXPECT_EQ(e.txErrs, 3u);
  EXPECT_EQ(e.txDrop, 4u);
}

TEST(MetricsParsers, TCPStatesAcrossBothTables) {
  TCPStats t;
  countTCPStates(
      "  sl  local_address rem_address   st tx_queue\n"
      "   0: 00000000:07E8 00000000:0000 0A 00000000:00000000\n"
      "   1: 0100007F:59D7 0100007F:1F90 01 00000000:00000000\n"
      "   2: 0100007F:59D8 0100007F:1F90 06 00000000:00000000\n"
      "   3: short 1\n",
      t);
  countTCPStates(
      "  sl  local_address                         remote_address                        st\n"
      "   0: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D1 08 0\n"
      "   1: 00000000000000000000000001000000:1F90 00000000000000000000000001000000:D2 01 0\n",
      t);
  EXPECT_EQ(t.Total, 5);
  EXPECT_EQ(t.Established, 2);
  EXPECT_EQ(t.TimeWait, 1);
  EXPECT_EQ(t.CloseWait, 1);
}

TEST(MetricsParsers, UptimeAndFileHandles) {
  EXPECT_EQ(parseUptime("1467.61 2208.35\n"), 1467.61);
  EXPECT_EQ(parseUptime(""), 0);

  FileNr f = parseFileNr("984\t0\t2465856\n");
  EXPECT_EQ(f.allocated, 984u);
  EXPECT_EQ(f.max, 2465856u);
  FileNr partial = parseFileNr("984 0\n");
  EXPECT_EQ(partial.allocated, 0u);
  EXPECT_EQ(partial.max, 0u);
}

TEST(MetricsRates, CPUShares) {
  // 1 of 800 ticks idle.
  procfs::CPUTimes prev{100, 0, 100, 100, 0, 0, 0, 0};
  procfs::CPUTimes cur{600, 0, 399, 101, 0, 0, 0, 0};
  CPUStats s = cpuPercent(prev, cur);
  EXPECT_DOUBLE_EQ(s.Idle, 0.13);
  EXPECT_DOUBLE_EQ(s.Used, 99.87);
  EXPECT_DOUBLE_EQ(s.User, 62.5);
  EXPECT_DOUBLE_EQ(s.System, 37.38);  // 37.375 half up

  CPUStats still = cpuPercent(prev, prev);
  EXPECT_EQ(still.Idle, 100);
  EXPECT_EQ(still.Used, 0);
  EXPECT_EQ(still.User, 0);

  // The total went backwards (counters reset, a CPU taken offline): treated like an
  // interval without ticks, never as a wrapped-around huge one that reads idle 0.
  CPUStats back = cpuPercent(cur, prev);
  EXPECT_EQ(back.Idle, 100);
  EXPECT_EQ(back.Used, 0);

  // One counter going backwards while the total grows gives 0 for that share.
  procfs::CPUTimes p2{100, 50, 100, 100, 0, 0, 0, 0};
  procfs::CPUTimes c2{200, 0, 200, 200, 0, 0, 0, 0};
  CPUStats mixed = cpuPercent(p2, c2);
  EXPECT_EQ(mixed.Nice, 0);
  EXPECT_DOUBLE_EQ(mixed.Idle, 40);  // 100 of 250
  EXPECT_DOUBLE_EQ(mixed.Used, 60);
}

TEST(MetricsRates, DiskAwaitUtilAndThroughput) {
  DiskRaw prev{1000, 4000, 5000, 2000, 8000, 7000, 9000};
  DiskRaw cur = prev;
  cur.rdIOs += 10;
  cur.wrIOs += 20;
  cur.rdTicks += 200;
  cur.wrTicks += 400;
  cur.rdSectors += 2048;  // 1 MiB
  cur.wrSectors += 1024;
  cur.ioTicks += 1200;  // busy longer than the interval
  DiskIO d = buildDiskIO("sda", prev, cur, 1);
  EXPECT_EQ(d.Device, "sda");
  EXPECT_EQ(d.AwaitMs, 20);  // 600 ms over 30 requests
  EXPECT_EQ(d.UtilPct, 100);
  EXPECT_EQ(d.ReadsPerSec, 10);
  EXPECT_EQ(d.WritesPerSec, 20);
  EXPECT_EQ(d.ReadKBPerSec, 1024);
  EXPECT_EQ(d.WriteKBPerSec, 512);

  DiskRaw idle = prev;
  idle.ioTicks += 250;
  DiskIO i = buildDiskIO("sdb", prev, idle, 2);
  EXPECT_EQ(i.AwaitMs, 0);  // no completed requests
  EXPECT_EQ(i.UtilPct, 12.5);

  DiskIO reset = buildDiskIO("sdc", cur, prev, 1);  // every counter went backwards
  EXPECT_EQ(reset.ReadsPerSec, 0);
  EXPECT_EQ(reset.AwaitMs, 0);
  EXPECT_EQ(reset.UtilPct, 0);
}

TEST(MetricsRates, NetworkRatesWithCounterWrap) {
  NetRaw prev{1000, 10, 0, 0, 5000, 50, 0, 0};
  NetRaw cur{3000, 30, 2, 4, 4000, 70, 1, 1};  // tx bytes wrapped
  NetStat n = buildNet("eth0", prev, cur, 2);
  EXPECT_EQ(n.RxBytesPerSec, 1000);
  EXPECT_EQ(n.RxPktsPerSec, 10);
  EXPECT_EQ(n.RxErrsPerSec, 1);
  EXPECT_EQ(n.RxDropPerSec, 2);
  EXPECT_EQ(n.TxBytesPerSec, 0);
  EXPECT_EQ(n.TxPktsPerSec, 10);
  EXPECT_EQ(n.TxErrsPerSec, 0.5);
  EXPECT_EQ(n.TxDropPerSec, 0.5);
}

TEST(MetricsRates, MemoryAndSwap) {
  auto withAvail = procfs::parseMeminfo(
      "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\nBuffers: 50 kB\n"
      "Cached: 300 kB\nSReclaimable: 20 kB\nSwapTotal: 400 kB\nSwapFree: 100 kB\n");
  MemStats m = buildMem(withAvail);
  EXPECT_EQ(m.TotalBytes, 1024000u);
  EXPECT_EQ(m.AvailableBytes, 256000u);
  EXPECT_EQ(m.FreeBytes, 102400u);
  EXPECT_EQ(m.UsedBytes, 768000u);
  EXPECT_EQ(m.BuffCacheBytes, 370u * 1024);
  EXPECT_EQ(m.UsedPct, 75);
  EXPECT_EQ(m.AvailablePct, 25);
  SwapStats s = buildSwap(withAvail);
  EXPECT_EQ(s.UsedBytes, 300u * 1024);
  EXPECT_EQ(s.UsedPct, 75);

  // Without MemAvailable: free + buffers + cached.
  auto old =
      procfs::parseMeminfo("MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 50 kB\nCached: 300 kB\n");
  EXPECT_EQ(buildMem(old).AvailableBytes, 450u * 1024);
  EXPECT_EQ(buildMem(old).UsedPct, 55);

  // Available above total, no swap, nothing at all: zeros, no division by zero.
  MemStats over = buildMem(procfs::parseMeminfo("MemTotal: 10 kB\nMemAvailable: 20 kB\n"));
  EXPECT_EQ(over.UsedBytes, 0u);
  EXPECT_EQ(over.AvailablePct, 200);
  SwapStats none = buildSwap(procfs::parseMeminfo("SwapTotal: 0 kB\nSwapFree: 0 kB\n"));
  EXPECT_EQ(none.TotalBytes, 0u);
  EXPECT_EQ(none.UsedPct, 0);
  MemStats empty = buildMem({});
  EXPECT_EQ(empty.UsedPct, 0);
  EXPECT_EQ(empty.AvailablePct, 0);
}

}  // namespace
}  // namespace vesk::metrics
