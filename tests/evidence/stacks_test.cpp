/*
 * Tests the native stack sampler and the hotspot chosen from folded stacks. A table of folded
 * texts fixes how foldedHotspot picks the innermost named frame, the library that holds the leaf,
 * the program's own caller in front of a system library, and the Go runtime frames it passes over.
 * The sampler tests attach for a second or so to real processes: a built spinner, xz, a Go
 * service, and node in its own namespaces. They check the named function, the sample statistics,
 * and that the target is released. Other cases cover a target that exits, execs or is already
 * traced, sampling the test process itself, and the files CollectNativeSamples writes.
 */
#include "evidence/stacks.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "evidence/files.h"
#include "evidence/hotspot.h"
#include "evidence/sampled_hotspot.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"
#include "support/traced_target.h"

namespace vesk::evidence {
namespace {

using testing::Child;
using testing::TempDir;

// Folded text has one stack per line, frames joined by ';' from outermost to innermost, and the
// sample count after the last space.
FoldedStacks folded(const std::string& text) { return FoldedStacks::parse(text); }

TEST(StackHotspot, InnermostNamedFrameAndModule) {
  // go selects the rules that skip Go runtime frames; line is the expected rendering, which is
  // empty when there are no samples.
  struct {
    const char* name;
    const char* text;
    bool go;
    const char* line;
  } cases[] = {
      {"named leaf", "main;work;spin 7\nmain;work 3\n", false,
       "hotspot(cpu): spin  sampled 70.0% of 10 stacks"},
      {"stripped library: first named caller and the leaf's module",
       "[xz];main;lzma_code;[liblzma.so.5];[liblzma.so.5] 8\n"
       "[xz];main;lzma_code;[liblzma.so.5];[libc.so.6] 1\nmain;read 1\n",
       false, "hotspot(cpu): lzma_code  liblzma.so.5  sampled 90.0% of 10 stacks"},
      {"nothing named is passed over", "[a.so];[b.so] 9\nmain;poll 1\n", false,
       "hotspot(cpu): poll  sampled 10.0% of 10 stacks"},
      {"go: innermost frame outside the runtime",
       "runtime.goexit;main.main;main.hash;runtime.mapassign_faststr;runtime.memhash 6\n"
       "runtime.goexit;main.main;main.hash 2\nruntime.mcall;runtime.park_m 5\n",
       true, "hotspot(cpu): main.hash  sampled 61.5% of 13 stacks"},
      {"go: runtime only", "runtime.mcall;runtime.gcBgMarkWorker 4\n", true,
       "hotspot(cpu): [Go runtime only]  sampled 100.0% of 4 stacks"},
      {"system library: the program's own caller in front",
       "[postgres];main;ExecScan;md5_text;pg_md5_hash [libcrypto.so.3];MD5_Final [libcrypto.so.3];"
       "[libcrypto.so.3] 8\nmain;ExecScan;md5_text;MD5_Final [libcrypto.so.3] 4\n"
       "main;ExecScan 3\n",
       false, "hotspot(cpu): md5_text → MD5_Final  libcrypto.so.3  sampled 80.0% of 15 stacks"},
      {"past the program's wrappers around a library to the function that asked",
       "[unknown];md5_text;pg_md5_hash;pg_cryptohash_init;[libcrypto.so.3];"
       "EVP_MD_fetch [libcrypto.so.3] 5\n"
       "[unknown];md5_text;pg_md5_hash;pg_cryptohash_final;MD5_Final [libcrypto.so.3] 6\n"
       "[unknown];md5_text;pg_md5_hash;pg_cryptohash_update;MD5_Update [libcrypto.so.3] 3\n"
       "[unknown];md5_text;cstring_to_text;palloc 1\n"
       "main;PostgresMain;standard_ExecutorRun 5\n",
       false, "hotspot(cpu): md5_text → MD5_Final  libcrypto.so.3  sampled 70.0% of 20 stacks"},
      {"not onto the entry point that called the wrapper",
       "__libc_start_main [libc.so.6];main;compress_stream;BZ2_bzWrite [libbz2.so.1];"
       "BZ2_compressBlock [libbz2.so.1] 9\n",
       false,
       "hotspot(cpu): compress_stream → BZ2_compressBlock  libbz2.so.1  sampled 100.0% of 9 "
       "stacks"},
      {"system library without an own named frame",
       "[bzip2];__libc_start_main [libc.so.6];[bzip2];BZ2_bzCompress [libbz2.so.1];"
       "BZ2_compressBlock [libbz2.so.1] 9\n[bzip2];write [libc.so.6] 1\n",
       false, "hotspot(cpu): BZ2_compressBlock  libbz2.so.1  sampled 90.0% of 10 stacks"},
      {"allocation in libc under the program's function",
       "main;serve;cache_session_record;malloc [libc.so.6];[libc.so.6] 7\nmain;serve 3\n", false,
       "hotspot(cpu): cache_session_record → malloc  libc.so.6  sampled 70.0% of 10 stacks"},
      {"a clone suffix is part of the name", "main;parse() [clone .cold] 2\n", false,
       "hotspot(cpu): parse() [clone .cold]  sampled 100.0% of 2 stacks"},
      {"go: a libc call charged to the program's function outside the runtime",
       "runtime.goexit;main.main;main.flush;runtime.cgocall;write [libc.so.6] 5\n", true,
       "hotspot(cpu): main.flush → write  libc.so.6  sampled 100.0% of 5 stacks"},
      {"no samples", "", false, ""},
  };
  // Each percentage is the share of all samples that support the chosen hotspot. In the first case
  // spin has 7 of 7+3 = 10 samples, so 70.0%. In the first Go case main.hash has 6+2 = 8 of 13, so
  // 61.5%; the 5 runtime-only samples count in the total only. In the wrapper case md5_text
  // gathers 5+6+3 = 14 of 20, so 70.0%.
  for (const auto& c : cases)
    EXPECT_EQ(Line(foldedHotspot(folded(c.text), c.go, "cpu")), c.line) << c.name;
}

// Returns one field's value from /proc/<pid>/status, with the key, the colon and the tab after it
// dropped. Returns an empty string when the file or the field is missing.
std::string status(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

// Default sampling options with only the duration changed.
StackSampleOptions quick(double seconds) {
  StackSampleOptions o;
  o.seconds = seconds;
  return o;
}

TEST(StackSampler, NamedFunctionOfAProgramWithSymbols) {
  TempDir dir;
  std::string err;
  // buildNativeSpinner returns an empty path and fills err when the build fails.
  const std::string bin = testing::buildNativeSpinner(dir.path(), &err);
  ASSERT_FALSE(bin.empty()) << err;
  Child spinner({bin});
  // Waits until the child runs the built binary, so the samples come from the spinner and not from
  // the forked test process.
  testing::waitForExec(spinner.pid(), bin);
  Result<StackSamples> r = SampleStacks(spinner.pid(), quick(1));
  ASSERT_TRUE(r.ok()) << r.error();
  // About a second of sampling must give at least 30 samples from the single thread and no
  // interruption note. No single stop of the target may reach 50 ms.
  EXPECT_GE(r->stats.samples, 30);
  EXPECT_EQ(r->stats.threads, 1);
  EXPECT_EQ(r->stats.note, "");
  EXPECT_LT(r->stats.maxStopMs, 50);
  model::Hotspot h = foldedHotspot(r->stacks, false, "cpu");
  EXPECT_EQ(h.Func, "vesk_spin_here") << r->stacks.text();
  EXPECT_NE(r->stacks.text().find("main;vesk_spin_here "), std::string::npos) << r->stacks.text();
  // The sampler must have let go of the target by the time it returns.
  testing::expectReleased(spinner.pid());
}

TEST(StackSampler, StrippedProgramInsideASharedLibrary) {
  TempDir dir;
  {
    std::ofstream out(dir.file("random.bin"), std::ios::binary);
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::vector<char> buf(1 << 20);
    // 32 blocks of 1 MiB of random bytes give xz enough incompressible input to stay busy while it
    // is sampled.
    for (int i = 0; i < 32; ++i) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    }
  }
  // -T1 keeps compression in one thread, and the compressed output is discarded.
  Child xz({"xz", "-9", "-T1", "-c", dir.file("random.bin")}, "/dev/null");
  testing::waitForExec(xz.pid(), "xz");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into the compressor
  Result<StackSamples> r = SampleStacks(xz.pid(), quick(1));
  ASSERT_TRUE(r.ok()) << r.error();
  model::Hotspot h = foldedHotspot(r->stacks, false, "cpu");
  // The hotspot is the first named caller, lzma_code, with the leaf's library as its location, as
  // in the table case above.
  EXPECT_EQ(h.Func, "lzma_code") << r->stacks.text();
  EXPECT_EQ(h.Location, "liblzma.so.5") << r->stacks.text();
  testing::expectReleased(xz.pid());
}

// A Go binary keeps its symbol table: the busy goroutine's function is named.
TEST(StackSampler, GoProgramWithoutAProfile) {
  testing::GoPprofService svc(testing::mapAllocSource(), "vesk-unlisted", {});
  ASSERT_EQ(svc.error(), "");
  Result<StackSamples> r = SampleStacks(svc.pid(), quick(1));
  ASSERT_TRUE(r.ok()) << r.error();
  // With the Go rules the hotspot must be the program's own function outside the runtime; the
  // stats note is printed too on failure.
  EXPECT_EQ(Line(foldedHotspot(r->stacks, true, "cpu")).rfind("hotspot(cpu): main.indexWords  ", 0),
            0u)
      << r->stacks.text() << r->stats.note;
  EXPECT_LT(r->stats.maxStopMs, 50);
  testing::expectReleased(svc.pid());
}

// node in its own mount and pid namespaces, as in a container: its JavaScript is
// named from the heap, through the files it maps.
TEST(StackSampler, NodeInItsOwnNamespacesNamesItsJavaScript) {
  TempDir dir;
  const std::string script =
      dir.write("fib.js",
                "function fibonacciSlow(n) { return n < 2 ? n : fibonacciSlow(n - 1) + "
                "fibonacciSlow(n - 2); }\nfor (;;) fibonacciSlow(27);\n");
  // unshare -m -p -f gives node new mount and pid namespaces and forks, so node is the first
  // process there; --mount-proc mounts a /proc that matches.
  Child box({"unshare", "-mpf", "--mount-proc", "node", script});
  pid_t node = 0;
  for (int i = 0; i < 100 && node == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    node = static_cast<pid_t>(
        std::atoi(testing::readAll("/proc/" + std::to_string(box.pid()) + "/task/" +
                                   std::to_string(box.pid()) + "/children")
                      .c_str()));
  }
  ASSERT_GT(node, 0);
  // The program is the first process of its own pid namespace: ending unshare does
  // not end it.
  struct Reap {
    pid_t pid;
    ~Reap() { ::kill(pid, SIGKILL); }
  } reap{node};
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // into the loop
  StackSampleOptions o = quick(1);
  // The job names the runtime of the target for this case.
  o.job = "node";
  Result<StackSamples> r = SampleStacks(node, o);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(Line(foldedHotspot(r->stacks, false, "cpu"))
                .rfind("hotspot(cpu): fibonacciSlow  " + script + ":1  ", 0),
            0u)
      << r->stacks.text();
  testing::expectReleased(node);
}

TEST(StackSampler, NeverStopsThisDaemon) {
  // Sampling the test's own pid must fail, with an error saying it is this daemon.
  Result<StackSamples> r = SampleStacks(::getpid(), quick(1));
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("is this daemon"), std::string::npos);
}

// The target leaves in the middle of sampling in each of the ways it can.
TEST(StackSampler, TargetThatExitsExecsOrIsTracedMidway) {
  TempDir dir;
  std::string err;
  const std::string bin = testing::buildNativeSpinner(dir.path(), &err);
  ASSERT_FALSE(bin.empty()) << err;
  {
    Child spinner({bin});
    testing::waitForExec(spinner.pid(), bin);
    // The spinner is stopped 400 ms into a two-second run. The result must still be ok and noted
    // as an exit, with more than five samples and under 1.5 s elapsed, so sampling ends soon after
    // the target is gone.
    std::thread killer([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      spinner.stop();
    });
    Result<StackSamples> r = SampleStacks(spinner.pid(), quick(2));
    killer.join();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stats.note, "target exited");
    EXPECT_GT(r->stats.samples, 5);
    EXPECT_LT(r->stats.elapsedSec, 1.5);
  }
  {
    // A shell busy for one to two seconds that then becomes sleep(1).
    Child shell({"bash", "-c", "SECONDS=0; while [ $SECONDS -lt 2 ]; do :; done; exec sleep 30"});
    testing::waitForExec(shell.pid(), "bash");
    // Four seconds outlast the busy loop, so the exec happens during sampling. The sampler must
    // report it, and TracerPid reading 0 afterwards shows it has detached.
    Result<StackSamples> r = SampleStacks(shell.pid(), quick(4));
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->stats.note, "target executed another program");
    EXPECT_GT(r->stats.samples, 5);
    EXPECT_EQ(status(shell.pid(), "TracerPid"), "0");
  }
  {
    Child spinner({bin});
    testing::waitForExec(spinner.pid(), bin);
    Child tracer({"strace", "-o", "/dev/null", "-p", std::to_string(spinner.pid())});
    // strace attaches first; this polls TracerPid every 20 ms, up to 100 times, until the attach
    // shows.
    for (int i = 0; i < 100 && status(spinner.pid(), "TracerPid") == "0"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_NE(status(spinner.pid(), "TracerPid"), "0");
    Result<StackSamples> r = SampleStacks(spinner.pid(), quick(1));
    ASSERT_TRUE(r.ok()) << r.error();
    // A process can have only one ptrace tracer, so the sampler gets no samples, says why, and
    // leaves strace attached.
    EXPECT_EQ(r->stats.samples, 0);
    EXPECT_NE(r->stats.note.find("traced by another process"), std::string::npos) << r->stats.note;
    EXPECT_EQ(status(spinner.pid(), "TracerPid"), std::to_string(tracer.pid()));
  }
}

TEST(StackSampler, CollectWritesFoldedFlameAndSummary) {
  TempDir work, incident;
  std::string err;
  const std::string bin = testing::buildNativeSpinner(work.path(), &err);
  ASSERT_FALSE(bin.empty()) << err;
  Child spinner({bin});
  testing::waitForExec(spinner.pid(), bin);
  const std::string id = std::to_string(spinner.pid());
  // One second of sampling writes three files named by pid: the folded stacks, a flame graph, and
  // a text summary that reports how long the target was stopped and names the hot function.
  EXPECT_TRUE(CollectNativeSamples(incident.path(), spinner.pid(), 1).ok());
  EXPECT_NE(
      testing::readAll(incident.file("native-stacks-" + id + ".folded")).find("vesk_spin_here"),
      std::string::npos);
  EXPECT_NE(testing::readAll(incident.file("native-flame-" + id + ".svg")).find("vesk_spin_here"),
            std::string::npos);
  const std::string summary = testing::readAll(incident.file("native-stacks-" + id + ".txt"));
  EXPECT_NE(summary.find("target stopped:"), std::string::npos) << summary;
  EXPECT_NE(summary.find("vesk_spin_here"), std::string::npos) << summary;
  // ExtractHotspot reads back, for the native job, what was written in the incident directory.
  EXPECT_EQ(Line(ExtractHotspot(incident.path(), spinner.pid(), "native", "process_cpu"))
                .rfind("hotspot(cpu): vesk_spin_here  sampled ", 0),
            0u);

  // This daemon itself: the summary says why there is nothing.
  const std::string self = std::to_string(::getpid());
  EXPECT_TRUE(CollectNativeSamples(incident.path(), ::getpid(), 1).ok());
  EXPECT_NE(testing::readAll(incident.file("native-stacks-" + self + ".txt")).find("[unavailable]"),
            std::string::npos);
  // For the test's own pid, collection still returns ok. The summary carries an [unavailable]
  // marker, and no folded file is written.
  EXPECT_FALSE(fileExists(incident.file("native-stacks-" + self + ".folded")));
}

}  // namespace
}  // namespace vesk::evidence
