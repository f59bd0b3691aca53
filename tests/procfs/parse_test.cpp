/*
 * Tests procfs text parsers against files recorded from a real host and against hand-written
 * garbled text: number parsing, /proc/stat and the CPU busy percent, meminfo and the used-memory
 * percent, loadavg, per-process stat, TCP tables, and mounts with filesystem type filters. The
 * recorded files are read from the source tree through recorded. The garbled cases pin down what
 * each parser yields on bad input, mostly zero, an empty value or nullopt.
 */
#include "procfs/parse.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/temp_dir.h"

namespace vesk::procfs {
namespace {

// A /proc file recorded on a 2-CPU Debian host.
std::string recorded(const std::string& name) {
  // The path is built from VESK_SOURCE_DIR, so the tests do not depend on the working directory.
  return vesk::testing::readAll(std::string(VESK_SOURCE_DIR) + "/tests/procfs/testdata/" + name);
}

// atou takes only unsigned decimal with surrounding whitespace: a sign, a unit suffix, a hex
// prefix, empty input or 2^64 all give 0, while 2^64-1 parses.
TEST(ProcfsNumbers, DecimalFloatAndHexText) {
  struct U {
    const char* in;
    uint64_t want;
  } us[] = {{" 42\n", 42},
            {"18446744073709551615", std::numeric_limits<uint64_t>::max()},
            {"18446744073709551616", 0},  // overflow
            {"-1", 0},
            {"+1", 0},
            {"12kB", 0},
            {"", 0},
            {"  ", 0},
            {"0x10", 0}};
  for (const auto& c : us) EXPECT_EQ(atou(c.in), c.want) << c.in;

  // atof accepts a leading +, but gives 0 for an exponent that overflows, such as 1e400, for nan
  // and inf, and for a second decimal point.
  struct F {
    const char* in;
    double want;
  } fs[] = {{"0.52", 0.52}, {" 3\t", 3}, {"+1.5", 1.5}, {"1e400", 0},
            {"1.2.3", 0},   {"", 0},     {"nan", 0},    {"-inf", 0}};
  for (const auto& c : fs) EXPECT_EQ(atof(c.in), c.want) << c.in;

  // parseHex takes either letter case and no whitespace, and at most 15 digits: 1000000000000000
  // is 2^60, which fits in int64_t yet is refused for its 16 digits.
  struct H {
    const char* in;
    std::optional<int64_t> want;
  } hs[] = {{"1F90", 8080},
            {"d649", 54857},
            {"0000", 0},
            {"FFFFFFFFFFFFFFF", 0xFFFFFFFFFFFFFFF},
            {"1000000000000000", std::nullopt},  // 16 digits could overflow
            {"", std::nullopt},
            {"12G", std::nullopt},
            {" 1F", std::nullopt}};
  for (const auto& c : hs) EXPECT_EQ(parseHex(c.in), c.want) << c.in;
}

TEST(ProcfsStat, RecordedAndGarbledText) {
  SystemStat s = parseStat(recorded("stat"));
  EXPECT_EQ(s.cpu.user, 92896u);
  EXPECT_EQ(s.cpu.idle, 233602u);
  EXPECT_EQ(s.cpu.iowait, 736u);
  // total adds every counted column; busy leaves out idle (233602) and iowait (736).
  EXPECT_EQ(s.cpu.total(), 92896u + 30787 + 233602 + 736 + 314);  // guest columns not added
  EXPECT_EQ(s.cpu.busy(), 92896u + 30787 + 314);
  ASSERT_EQ(s.cores.size(), 2u);
  EXPECT_EQ(s.cores.at("cpu1").user, 48475u);
  EXPECT_EQ(s.ctxt, 945543u);
  EXPECT_EQ(s.intr, 661915u);
  // On a well-formed file the strict reader agrees with the full parse.
  EXPECT_EQ(parseCPUTotal(recorded("stat"))->total(), s.cpu.total());

  SystemStat odd = parseStat(
      "cpu  10 1 20 300 4 5 6 7 99 99\n"
      "cpu10 1 2\n"  // short line: missing counters are 0
      "cp 1 2 3\n"
      "\n"
      "ctxt\n"  // no value: ignored
      "intr -3\n");
  // steal is the eighth number, 7; the two trailing 99s are the guest columns.
  EXPECT_EQ(odd.cpu.steal, 7u);
  // Only cpu10 becomes a core; the line starting with cp is not taken as a CPU line.
  ASSERT_EQ(odd.cores.size(), 1u);
  EXPECT_EQ(odd.cores.at("cpu10").nice, 2u);
  EXPECT_EQ(odd.cores.at("cpu10").system, 0u);
  EXPECT_EQ(odd.ctxt, 0u);
  EXPECT_EQ(odd.intr, 0u);
  // Counters that are not numbers read as 0.
  EXPECT_EQ(parseStat("cpu x y z\n").cpu.total(), 0u);

  // The strict reading of the leading line, as the CPU meters take it.
  struct Case {
    const char* text;
    std::optional<uint64_t> total;
  } cases[] = {
      {"cpu 1 2 3 4\n", 10},
      {"cpu 1 2 3 4 5 6 7 8 9 10\n", 36},           // guest and guest_nice are in user already
      {"cpu 1 2 3 4 x 6\n", 10},                    // counting stops at what is not a number
      {"cpu 1 2 3\ncpu0 4 5 6 7\n", std::nullopt},  // fewer than four on the line
      {"cpu0 1 2 3 4\n", std::nullopt},             // not the aggregate line
      {"intr 1\ncpu 1 2 3 4\n", std::nullopt},      // not first
      {"", std::nullopt},
  };
  // Only the first eight numbers count: 1+2+3+4 is 10, and the ten-number line gives 1+2+...+8 =
  // 36.
  for (const auto& c : cases) {
    auto t = parseCPUTotal(c.text);
    EXPECT_EQ(t ? std::optional<uint64_t>(t->total()) : std::nullopt, c.total) << c.text;
  }
}

TEST(ProcfsStat, BusyPercentBetweenReadings) {
  CPUTimes boot{};
  // Totals: a is 100+100+700+100 = 1000, of which user and system, 200, are busy; b adds 50 user,
  // 50 system and 100 idle.
  CPUTimes a{100, 0, 100, 700, 100, 0, 0, 0};  // 200 of 1000 busy; iowait is not busy
  CPUTimes b{150, 0, 150, 800, 100, 0, 0, 0};  // +100 busy of +200
  struct Case {
    CPUTimes prev, cur;
    double want;
  } cases[] = {
      {boot, a, 20},  // since boot
      {a, b, 50},
      {a, a, 0},  // no ticks
      {b, a, 0},  // the total went backwards
      {CPUTimes{100, 0, 0, 0, 0, 0, 0, 0}, CPUTimes{50, 0, 0, 100, 0, 0, 0, 0}, 0},  // busy back
  };
  // A total that does not grow, or a busy count that shrinks, gives 0: in the last case the total
  // rises by 50 while busy falls from 100 to 50.
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(busyPercent(c.prev, c.cur), c.want);
  // Counters near the top of the range wrap the sum: still within 0..100.
  CPUTimes huge{std::numeric_limits<uint64_t>::max() / 2,
                0,
                std::numeric_limits<uint64_t>::max() / 2,
                10,
                0,
                0,
                0,
                0};
  // user plus system is 2^64-2, and adding idle 10 wraps the total to 8, so the percent must be
  // held within 0 to 100.
  double p = busyPercent(boot, huge);
  EXPECT_GE(p, 0);
  EXPECT_LE(p, 100);
}

TEST(ProcfsMeminfo, FieldsInBytesAndTheUsedFormula) {
  MemInfo m = parseMeminfo(recorded("meminfo"));
  EXPECT_TRUE(m.haveTotal);
  EXPECT_TRUE(m.haveAvailable);
  // kB values are multiplied by 1024 into bytes.
  EXPECT_EQ(m.total, 24683548ull * 1024);
  EXPECT_EQ(m.free, 22211896ull * 1024);
  EXPECT_EQ(m.available, 23481372ull * 1024);
  EXPECT_EQ(m.buffers, 8460ull * 1024);
  EXPECT_EQ(m.cached, 1436056ull * 1024);
  EXPECT_EQ(m.sreclaimable, 104168ull * 1024);
  EXPECT_EQ(m.swapTotal, 0u);
  // (MemTotal - MemFree - Buffers - Cached - SReclaimable) / MemTotal
  EXPECT_DOUBLE_EQ(*usedMemPercent(m),
                   (24683548.0 - 22211896 - 8460 - 1436056 - 104168) / 24683548 * 100);

  MemInfo odd = parseMeminfo(
      "MemTotal:       1000 kB\n"
      "Cached: 7\n"  // no unit: taken as is
      "Weird line without colon 7\n"
      "Buffers:\n"
      "  MemFree  :  3 kB\n"
      "SwapCached:  99 kB\n");  // a key that starts like a wanted one
  // 1000 kB is 1024000 bytes.
  EXPECT_EQ(odd.total, 1024000u);
  EXPECT_EQ(odd.cached, 7u);
  // A key with no value reads as 0.
  EXPECT_EQ(odd.buffers, 0u);
  // Blanks around the key and the colon are allowed; 3 kB becomes 3072 bytes.
  EXPECT_EQ(odd.free, 3072u);
  // haveAvailable stays false when no MemAvailable line appears.
  EXPECT_FALSE(odd.haveAvailable);

  // No percent without MemTotal, with MemTotal 0 (no division by zero), or on empty input.
  EXPECT_FALSE(usedMemPercent(parseMeminfo("MemFree: 5 kB\n")));
  EXPECT_FALSE(usedMemPercent(parseMeminfo("MemTotal: 0 kB\n")));
  EXPECT_FALSE(usedMemPercent(parseMeminfo("")));
}

TEST(ProcfsLoadavg, RecordedAndShortText) {
  LoadAvg l = parseLoadavg(recorded("loadavg"));
  // Read from the recorded file: three load averages, then running/total from the slash field.
  EXPECT_EQ(l.load1, 5.31);
  EXPECT_EQ(l.load5, 3.89);
  EXPECT_EQ(l.load15, 2.06);
  EXPECT_EQ(l.running, 9);
  EXPECT_EQ(l.total, 171);
  LoadAvg noSlash = parseLoadavg("1 2 3 8\n");
  EXPECT_EQ(noSlash.load5, 2);
  // Without the slash field running stays 0, and with fewer than three numbers load1 is 0.
  EXPECT_EQ(noSlash.running, 0);
  EXPECT_EQ(parseLoadavg("1 2\n").load1, 0);
}

TEST(ProcfsPidStat, FieldsCountedFromTheLastParenthesis) {
  auto rec = parsePidStat(recorded("pid_stat"));
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->state, 'R');
  EXPECT_EQ(rec->ppid, 23078);
  EXPECT_EQ(rec->utime, 9u);
  EXPECT_EQ(rec->stime, 9u);
  EXPECT_EQ(rec->startTime, 179349u);
  EXPECT_EQ(rec->rssPages, 3536u);

  // A name holding ") Z 1 2 (" must not shift the fields.
  auto odd = parsePidStat(
      "7 (a) Z 1 2 (b) S 1 1 1 0 -1 0 0 0 0 0 40 2 0 0 20 0 1 0 555 1000 77 "
      "18446744073709551615\n");
  // Counting from the last parenthesis after b: state S, ppid is field 4, utime field 14 (40),
  // starttime field 22 (555) and rss field 24 (77).
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->state, 'S');
  EXPECT_EQ(odd->ppid, 1);
  EXPECT_EQ(odd->utime, 40u);
  EXPECT_EQ(odd->startTime, 555u);
  EXPECT_EQ(odd->rssPages, 77u);
  // The line ends at vsize, field 23, so without rss there is no record.
  EXPECT_FALSE(
      parsePidStat("7 (a) S 1 1 1 0 -1 0 0 0 0 0 40 2 0 0 20 0 1 0 555 1000\n"));  // no rss
  EXPECT_FALSE(parsePidStat("no parenthesis at all"));

  struct Case {
    const char* stat;
    std::optional<char> want;
  } cases[] = {
      {"1 (init) S 0 1 1 0", 'S'},
      {"42 (evil) Z (x) R 1 2 3", 'R'},  // the name itself holds ") Z"
      {"43 (defunct) Z 1 43", 'Z'},
      {"44 (a b) R\n", 'R'},
      {"45 no parenthesis", std::nullopt},
      {"46 (x) ", std::nullopt},  // fewer than two characters after it
      {"47 (x)", std::nullopt},
      {"48 (x)   \n", std::nullopt},  // only blanks after it
      {"", std::nullopt},
  };
  // parsePidState needs a space and then a state letter after the last parenthesis; only blanks,
  // or fewer than two characters, give nullopt.
  for (const auto& c : cases) EXPECT_EQ(parsePidState(c.stat), c.want) << c.stat;
}

TEST(ProcfsTCP, OneLineRuleForBothTables) {
  struct Seen {
    std::string state, inode;
    int64_t port;
  };
  // state and inode are copied into strings so the results do not depend on the socket handed to
  // the callback.
  auto all = [](std::string_view text) {
    std::vector<Seen> out;
    eachTCPSocket(text, [&](const TCPSocket& s) {
      out.push_back({std::string(s.state), std::string(s.inode), s.remPort});
    });
    return out;
  };
  auto rec = all(recorded("net_tcp"));
  ASSERT_EQ(rec.size(), 14u);  // the header is not a socket
  EXPECT_EQ(rec[0].state, "0A");
  EXPECT_EQ(rec[0].port, 0);
  EXPECT_EQ(rec[0].inode, "144");
  EXPECT_EQ(rec[1].state, "06");
  // The remote port is parsed as hex: 0xD649 is 54857.
  EXPECT_EQ(rec[1].port, 0xD649);

  auto v6 =
      all("  sl  local_address                         remote_address                        st\n"
          "   0: 00000000000000000000000001000000:1F90 0000000000000000FFFF00000A01A8C0:0D05 01 "
          "00000000:00000000 00:00000000 00000000  1000        0 98765 1\n"
          "   1: 0100007F:59D7 0100007F:zz 08\n"  // short line, port not hexadecimal
          "   2: short 1\n");                     // fewer than four fields: no socket
  ASSERT_EQ(v6.size(), 2u);
  // The remote port 0D05 is 3333.
  EXPECT_EQ(v6[0].port, 3333);
  EXPECT_EQ(v6[0].inode, "98765");
  EXPECT_EQ(v6[1].state, "08");
  // A port that is not hex gives -1, and a line too short to have an inode gives an empty one.
  EXPECT_EQ(v6[1].port, -1);
  EXPECT_EQ(v6[1].inode, "");
}

TEST(ProcfsMounts, RealPathsAndPseudoTypes) {
  auto rec = parseMounts(recorded("mounts"));
  ASSERT_EQ(rec.size(), 19u);
  EXPECT_EQ(rec[5].device, "/dev/vda");
  EXPECT_EQ(rec[5].point, "/");
  EXPECT_EQ(rec[5].fstype, "ext4");

  auto odd = parseMounts(
      "/dev/sde1 /mnt/my\\040disk ext4 rw 0 0\n"
      "//srv/share\\134x /mnt/tab\\011and\\012line cifs rw 0 0\n"
      "short line\n");
  // The short line has too few fields and is dropped.
  ASSERT_EQ(odd.size(), 2u);
  EXPECT_EQ(odd[0].point, "/mnt/my disk");
  // Octal escapes as written in /proc/mounts: \040 is a space, \134 a backslash, \011 a tab, \012
  // a newline.
  EXPECT_EQ(odd[1].device, "//srv/share\\x");
  EXPECT_EQ(odd[1].point, "/mnt/tab\tand\nline");

  struct Esc {
    const char* in;
    const char* want;
  } escs[] = {{"a\\040b", "a b"},   {"\\040", " "},    {"a\\04", "a\\04"},  // cut short: as written
              {"a\\089", "a\\089"},                                         // not octal
              {"a\\\\040", "a\\ "}, {"plain", "plain"}};
  // Only a backslash followed by three octal digits is replaced; in a\\\\040 the first backslash
  // is kept as written and the second with 040 gives a space.
  for (const auto& c : escs) EXPECT_EQ(unescapeMountField(c.in), c.want) << c.in;

  auto devices = parseDeviceTypes("nodev\tsysfs\nnodev\tproc\n\text4\nnodev\tnfs4\n\tfuseblk\n");
  // Types on lines marked nodev are left out; the rest are kept.
  EXPECT_EQ(devices, (std::set<std::string, std::less<>>{"ext4", "fuseblk"}));
  for (auto [in, want] : {std::pair{"fuse.sshfs", "fuse"},
                          {"fuseblk", "fuseblk"},
                          {"ext4", "ext4"},
                          {"fuse.a.b", "fuse"},
                          {"", ""}})
    EXPECT_EQ(kernelFsType(in), want) << in;

  for (const char* t :
       {"proc",     "sysfs",     "cgroup",  "cgroup2",         "devtmpfs", "devpts",
        "mqueue",   "debugfs",   "tracefs", "securityfs",      "pstore",   "bpf",
        "configfs", "hugetlbfs", "autofs",  "binfmt_misc",     "fusectl",  "rpc_pipefs",
        "nsfs",     "tmpfs",     "ramfs",   "fuse.gvfsd-fuse", "overlay",  "squashfs",
        "iso9660",  "erofs",     "cramfs"})
    EXPECT_TRUE(skippedFsType(t)) << t;
  // Disk, network and FUSE filesystems are kept, while fuse.gvfsd-fuse above is skipped even
  // though it shares the fuse prefix with fuse.sshfs.
  for (const char* t : {"ext4", "xfs", "nfs4", "btrfs", "vfat", "fuse.sshfs", "zfs", "udf"})
    EXPECT_FALSE(skippedFsType(t)) << t;
}

}  // namespace
}  // namespace vesk::procfs
