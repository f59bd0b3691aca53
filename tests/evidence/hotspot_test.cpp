/*
 * Tests the readers that turn a goroutine dump, a py-spy dump, a gdb or pstack backtrace, folded
 * stack samples or a pprof profile into one model::Hotspot, and Line, which renders that hotspot
 * as a single text line. Each reader is given a file written into a TempDir, and the test checks
 * the function, shortened location and evidence text it picks. The last test fills one directory
 * with files named by pid and asks ExtractHotspot which source it reads for each language and
 * incident kind. A missing file or unreadable content is expected to give an empty hotspot, not an
 * error.
 */
#include "evidence/hotspot.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

using vesk::testing::readAll;

namespace vesk::evidence {
namespace {

using model::Hotspot;

// A literal with its embedded NUL bytes.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N includes the literal's terminating NUL, so N - 1 keeps every byte, embedded NULs included;
  // building from a plain const char* would stop at the first NUL.
  return std::string(s, N - 1);
}

// Compares the three text fields only and streams context into each failure so the failing table
// row can be told apart; callers check Kind separately where it matters.
void expectHotspot(const Hotspot& h, const std::string& func, const std::string& loc,
                   const std::string& evidence, const std::string& context) {
  EXPECT_EQ(h.Func, func) << context;
  EXPECT_EQ(h.Location, loc) << context;
  EXPECT_EQ(h.Evidence, evidence) << context;
}

// The patterns the readers match with are expected to compile, reported as an ok status.
TEST(Hotspot, PatternsCompile) { EXPECT_TRUE(CheckHotspotPatterns().ok()); }

TEST(Hotspot, LineAndShorten) {
  // A line is empty only when function and location are both empty: evidence alone renders
  // nothing, while a location alone renders after an empty function slot. Each empty field is
  // dropped together with its two-space separator, as in the mem row that has only a function.
  EXPECT_EQ(Line({"cpu", "", "", ""}), "");
  EXPECT_EQ(Line({"cpu", "", "", "frame #0"}), "");
  EXPECT_EQ(Line({"mem", "main.alloc", "", ""}), "hotspot(mem): main.alloc");
  EXPECT_EQ(Line({"cpu", "main.busy", "cmd/main.go:15", "flat 33.33%"}),
            "hotspot(cpu): main.busy  cmd/main.go:15  flat 33.33%");
  EXPECT_EQ(Line({"cpu", "", "a/b.c:1", ""}), "hotspot(cpu):   a/b.c:1");
  EXPECT_EQ(Line({"cpu", "f", "", "frame #0"}), "hotspot(cpu): f  frame #0");

  struct {
    std::string in, out;
  } cases[] = {{"main.go:3", "main.go:3"},
               {"app/main.go:3", "app/main.go:3"},
               {"/main.go:3", "/main.go:3"},
               {"/srv/app/cmd/main.go:15", "cmd/main.go:15"},
               {"../sysdeps/epoll.c:30", "sysdeps/epoll.c:30"},
               {"", ""}};
  // shorten keeps at most the last two path components: /srv/app/cmd/main.go:15 becomes
  // cmd/main.go:15 and ../sysdeps/epoll.c:30 loses its ../. A path of one or two components, even
  // one with a leading slash, comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in), c.out) << c.in;
}

// The worked rows: one line of evidence each, in the file or text it comes from.
TEST(Hotspot, WorkedEvidenceRows) {
  // Each reader has its own evidence text: "running goroutine", "top frame" or "frame #0". The
  // py-spy and native readers take the kind as an argument; the goroutine reader does not.
  testing::TempDir dir;
  expectHotspot(goroutineTop(dir.write("g.txt",
                                       "goroutine 7 [running]:\nmain.worker(...)\n"
                                       "\t/srv/app/worker.go:42 +0x1d\n")),
                "main.worker", "app/worker.go:42", "running goroutine", "goroutine frame");
  expectHotspot(
      pyspyTop(
          dir.write("p.txt", "Thread 12 (active): \"MainThread\"\n    busy_loop (app.py:10)\n"),
          "cpu"),
      "busy_loop", "app.py:10", "top frame", "py-spy frame");
  expectHotspot(nativeTop(dir.write("gdb.txt",
                                    "#0  0x7f1c in epoll_wait (epfd=3) at ../sysdeps/epoll.c:30\n"),
                          "cpu"),
                "epoll_wait", "sysdeps/epoll.c:30", "frame #0", "gdb frame");
  // A pstack frame that names only the library it comes from gets no location; the library path is
  // not turned into one.
  expectHotspot(
      nativeTop(dir.write("pstack.txt", "#0  0x7f1c in nanosleep () from /lib64/libc.so.6\n"),
                "mem"),
      "nanosleep", "", "frame #0", "pstack frame");
}

TEST(Hotspot, GoroutineDumpRules) {
  testing::TempDir dir;
  // The rows expect these rules. runtime frames and "created by" lines are skipped. The goroutine
  // writing the dump is passed over whole, even its net/http frame. A running goroutine beats a
  // runnable one in either order, and goroutines in any other state never count. A frame whose
  // next line is not a tab-indented position gets an empty location.
  struct {
    const char* name;
    std::string dump;
    std::string func, loc, evidence;
  } cases[] = {
      {"runtime frames are passed over",
       "goroutine 1 [running]:\n"
       "runtime.gopark(0x1)\n\t/usr/lib/go/src/runtime/proc.go:363 +0x1\n"
       "runtime.chanrecv(...)\n\t/usr/lib/go/src/runtime/chan.go:583 +0x2\n"
       "main.(*Server).loop(0xc000010000, {0x1, 0x2})\n\t/srv/app/server.go:88 +0x3\n",
       "main.(*Server).loop", "app/server.go:88", "running goroutine"},
      {"goroutines that do not run are ignored",
       "goroutine 5 [chan receive]:\nmain.idle()\n\t/srv/app/idle.go:3 +0x1\n\n"
       "goroutine 6 [running]:\nmain.hot()\n\t/srv/app/hot.go:9 +0x1\n",
       "main.hot", "app/hot.go:9", "running goroutine"},
      {"a goroutine running elsewhere has no stack",
       "goroutine 3 [running]:\n\tgoroutine running on other thread; stack unavailable\n\n"
       "goroutine 4 [running]:\nmain.next()\n\t/a/b/c.go:1 +0x1\n",
       "main.next", "b/c.go:1", "running goroutine"},
      {"only runtime frames name no runtime function",
       "goroutine 1 [running]:\nruntime.a()\n\t/r/x/a.go:1 +0x1\nruntime.b()\n\t/r/x/b.go:2 +0x1\n",
       "", "", ""},
      {"a frame line without a position has no location",
       "goroutine 1 [running]:\nruntime.a()\n\t/r/x/a.go:1 +0x1\nmain.b()\nnot a position\n",
       "main.b", "", "running goroutine"},
      {"the goroutine writing the dump is passed over, a runnable one is next",
       "goroutine 9 [running]:\nruntime/pprof.writeGoroutineStacks({0x1})\n\t/go/pprof.go:692 "
       "+0x70\n"
       "net/http/pprof.handler.ServeHTTP({0x2})\n\t/go/http/pprof.go:253 +0x4a5\n"
       "net/http.HandlerFunc.ServeHTTP(0x0?)\n\t/go/net/http/server.go:2109 +0x2f\n\n"
       "goroutine 19 [runnable]:\nruntime.mapassign_faststr(0x1)\n\t/go/runtime/map.go:1 +0x1\n"
       "main.indexWords({0xc0, 0x1000, 0x0?})\n\t/srv/svc/mapalloc.go:24 +0x119\n"
       "created by main.main\n\t/srv/svc/mapalloc.go:43 +0x1ea\n",
       "main.indexWords", "svc/mapalloc.go:24", "runnable goroutine"},
      {"a running goroutine wins over an earlier runnable one",
       "goroutine 2 [runnable]:\nmain.later()\n\t/a/b/later.go:1 +0x1\n\n"
       "goroutine 3 [running, locked to thread]:\nmain.now()\n\t/a/b/now.go:2 +0x1\n",
       "main.now", "b/now.go:2", "running goroutine"},
      {"net/http/pprof frames and the creator line do not count",
       "goroutine 4 [running]:\nnet/http/pprof.Index(0x1)\n\t/go/pprof.go:1 +0x1\n"
       "created by main.serve\n\t/a/b/s.go:3 +0x1\n\n"
       "goroutine 5 [runnable]:\nruntime.goexit()\n\t/go/asm.s:1 +0x1\n"
       "created by main.spawn\n\t/a/b/s.go:4 +0x1\n\n"
       "goroutine 6 [select, 2 minutes]:\nmain.wait()\n\t/a/b/w.go:1 +0x1\n",
       "", "", ""},
      {"a truncated dump: the last frame has no next line", "goroutine 1 [running]:\nmain.cut()",
       "main.cut", "", "running goroutine"},
      {"no running goroutine", "goroutine 1 [select]:\nmain.wait()\n\t/a/b/c.go:1 +0x1\n", "", "",
       ""},
      {"binary junk",
       bytes("\0\xff\xfe"
             "goroutine [running]\n\x01("),
       "", "", ""},
  };
  // Every row overwrites the same g.txt, so each dump is read on its own. Kind is expected to be
  // cpu for every dump, including those that yield nothing.
  for (const auto& c : cases) {
    Hotspot h = goroutineTop(dir.write("g.txt", c.dump));
    EXPECT_EQ(h.Kind, "cpu") << c.name;
    expectHotspot(h, c.func, c.loc, c.evidence, c.name);
  }
  // The whole stack is looked at, however deep the runtime frames go.
  std::string deep = "goroutine 1 [running]:\n";
  // Forty runtime frames, eighty lines in all, sit above main.deep; the expectation rules out a
  // frame-count limit cutting the search short.
  for (int i = 0; i < 40; ++i) deep += "runtime.f()\n\t/r/x/f.go:1 +0x1\n";
  deep += "main.deep()\n\t/a/b/c.go:1 +0x1\n";
  EXPECT_EQ(goroutineTop(dir.write("g.txt", deep)).Func, "main.deep");
  // A file that does not exist gives an empty function rather than an error.
  EXPECT_EQ(goroutineTop(dir.file("missing.txt")).Func, "");

  // Dumps recorded from busy services (tests/evidence/testdata/README): in both the
  // only running goroutine is the one writing the dump.
  const std::string data = std::string(VESK_SOURCE_DIR) + "/tests/evidence/testdata/";
  // The expected location go/mapalloc.go:24 is the last two components of the path recorded in the
  // dump.
  expectHotspot(goroutineTop(data + "mapalloc-goroutine.txt"), "main.indexWords",
                "go/mapalloc.go:24", "runnable goroutine", "mapalloc dump");
  expectHotspot(goroutineTop(data + "prometheus-goroutine.txt"),
                "github.com/prometheus/prometheus/scrape.(*Manager).TargetsActive.func3",
                "scrape/manager.go:343", "runnable goroutine", "prometheus dump");
}

// The rows expect an active thread to win over an idle one listed before it, and an idle thread on
// its own to still give its top frame. A blank line ends a thread's frames, lines that do not
// parse as frames are skipped, and frames with no thread header above them are ignored.
TEST(Hotspot, PySpyDumpRules) {
  testing::TempDir dir;
  struct {
    const char* name;
    std::string dump;
    std::string func, loc;
  } cases[] = {
      {"the active thread wins",
       "Process 10: python3 app.py\nPython v3.11.2 (/usr/bin/python3.11)\n\n"
       "Thread 10 (idle): \"MainThread\"\n    wait (threading.py:320)\n\n"
       "Thread 11 (active): \"worker\"\n    crunch (/srv/app/work.py:42)\n    run (app.py:9)\n",
       "crunch", "app/work.py:42"},
      {"an idle thread alone still gives its top frame",
       "Thread 10 (idle): \"MainThread\"\n    select (selectors.py:469)\n", "select",
       "selectors.py:469"},
      {"a thread's frames end at a blank line",
       "Thread 10 (active): \"MainThread\"\n\n    later (app.py:1)\n", "", ""},
      {"lines that are not frames are passed over",
       "Thread 10 (active): \"MainThread\"\n    (no frame here)\n    f (m.py:3)\n", "f", "m.py:3"},
      {"no thread header", "    f (m.py:3)\n", "", ""},
  };
  // Kind is passed through unchanged, here mem. The evidence is "top frame" exactly when a
  // function was found.
  for (const auto& c : cases) {
    Hotspot h = pyspyTop(dir.write("p.txt", c.dump), "mem");
    EXPECT_EQ(h.Kind, "mem") << c.name;
    expectHotspot(h, c.func, c.loc, c.func.empty() ? "" : "top frame", c.name);
  }
  // Even a missing file keeps the requested kind.
  EXPECT_EQ(pyspyTop(dir.file("missing.txt"), "cpu").Kind, "cpu");
}

TEST(Hotspot, NativeBacktraceRules) {
  testing::TempDir dir;
  // The rows expect the first "#0" frame in the file to win, across section headers and threads. A
  // frame with no "0x… in" address is skipped. A line longer than 64 KiB stops the reading, so the
  // frame after it is never reached.
  struct {
    const char* name;
    std::string text;
    std::string func, loc;
  } cases[] = {
      {"the first frame #0 of the file wins",
       "=== pstack (rc=1) ===\nno frames\n\n=== gdb (rc=0) ===\n"
       "Thread 2 (Thread 0x7f (LWP 11)):\n#0  0x00007f in read () from /lib/libc.so.6\n"
       "Thread 1 (Thread 0x7e (LWP 10)):\n#0  0x00007e in spin (n=3) at src/a/spin.c:7\n",
       "read", ""},
      {"a frame without an address is not taken",
       "#0  main () at x.c:3\n#0  0x1 in after () at /p/q/r.c:9\n", "after", "q/r.c:9"},
      {"a line beyond 64 KiB ends the reading",
       std::string(70000, 'z') + "\n#0  0x1 in late () at a.c:1\n", "", ""},
      {"binary junk", bytes("\0\x01#0 \xff in \n#0\0 in x ("), "", ""},
  };
  for (const auto& c : cases) {
    Hotspot h = nativeTop(dir.write("bt.txt", c.text), "cpu");
    expectHotspot(h, c.func, c.loc, c.func.empty() ? "" : "frame #0", c.name);
  }
  // When no frame is found, the rendered line is empty.
  EXPECT_EQ(Line(nativeTop(dir.file("missing.txt"), "cpu")), "");
}

// File names carry the pid: native-bt-<pid>.txt, pyspy-dump-<pid>.txt, go-<pid>-goroutine.txt,
// go-<pid>-{cpu,heap,allocs}.pb.gz and native-stacks-<pid>.folded. Each row picks one pid, so each
// row sees only that pid's files.
TEST(Hotspot, ExtractChoosesTheEvidenceByLanguageAndKind) {
  testing::TempDir dir;
  dir.write("native-bt-5.txt", "#0  0x1 in poll () from /lib/libc.so.6\n");
  dir.write("pyspy-dump-6.txt", "Thread 6 (active): \"MainThread\"\n    busy (app.py:3)\n");
  dir.write("go-7-goroutine.txt", "goroutine 1 [running]:\nmain.spin()\n\t/a/b/c.go:4 +0x1\n");
  // A go process is never read through its native backtraces.
  dir.write("native-bt-7.txt", "#0  0x1 in futex () from /lib/libc.so.6\n");
  // Recorded profiles: the CPU profile wins over the dump; the heap profile is read
  // for its in-use space, and without one the allocs profile for allocated space.
  const std::string data = std::string(VESK_SOURCE_DIR) + "/tests/evidence/testdata/";
  dir.write("go-9-cpu.pb.gz", readAll(data + "mapalloc-cpu.pb.gz"));
  dir.write("go-9-goroutine.txt", "goroutine 1 [running]:\nmain.other()\n\t/a/b/c.go:4 +0x1\n");
  dir.write("go-9-heap.pb.gz", readAll(data + "prometheus-heap.pb.gz"));
  // Pid 10 has an allocs profile and no heap profile, so its memory row takes the allocs profile.
  dir.write("go-10-allocs.pb.gz", readAll(data + "mapalloc-heap.pb.gz"));
  // The daemon's own stack samples come before a single backtrace or goroutine dump.
  dir.write("native-bt-11.txt", "#0  0x1 in poll () from /lib/libc.so.6\n");
  // Four samples in all. The lzma_code stack counts 3, giving 3 of 4 = 75.0%. The bracketed
  // library frame below it becomes the location rather than the function.
  dir.write("native-stacks-11.folded", "main;lzma_code;[liblzma.so.5] 3\nmain;poll 1\n");
  dir.write("go-12-goroutine.txt", "goroutine 1 [running]:\nmain.other()\n\t/a/b/c.go:4 +0x1\n");
  // The leaf runtime.memhash is passed over for main.hash, which holds both samples: 2 of 2 =
  // 100.0%.
  dir.write("native-stacks-12.folded", "main.main;main.hash;runtime.memhash 2\n");
  struct {
    int64_t pid;
    const char* lang;
    const char* kind;
    std::string line;
  } cases[] = {
      {9, "go", "process_cpu",
       "hotspot(cpu): main.indexWords  go/mapalloc.go:24  charged 68.40% = self 2.38% + runtime "
       "66.02%"},
      {9, "go", "system_mem",
       "hotspot(mem): github.com/prometheus/prometheus/model/labels.(*Builder).Labels  "
       "labels/labels.go:564  charged 18.65% = self 18.65% + runtime 0.00%"},
      {10, "go", "process_mem",
       "hotspot(mem): main.indexWords  go/mapalloc.go:24  charged 99.86% = self 99.86% + runtime "
       "0.00%"},
      {5, "native", "process_cpu", "hotspot(cpu): poll  frame #0"},
      {5, "", "system_mem", "hotspot(mem): poll  frame #0"},
      {6, "python", "process_mem", "hotspot(mem): busy  app.py:3  top frame"},
      {6, "native", "process_cpu", ""},
      // Without a CPU profile the goroutine dump is read; a memory incident never reads it.
      {7, "go", "process_cpu", "hotspot(cpu): main.spin  b/c.go:4  running goroutine"},
      {7, "go", "process_mem", ""},
      {8, "go", "process_cpu", ""},
      {11, "native", "process_cpu",
       "hotspot(cpu): lzma_code  liblzma.so.5  sampled 75.0% of 4 stacks"},
      {12, "go", "process_cpu", "hotspot(cpu): main.hash  sampled 100.0% of 2 stacks"},
  };
  // Pid 6 read as native and pid 8, which has no files, expect an empty line. So does pid 7's
  // memory incident, because a goroutine dump is read only for cpu.
  for (const auto& c : cases) {
    Hotspot h = ExtractHotspot(dir.path(), c.pid, c.lang, c.kind);
    EXPECT_EQ(Line(h), c.line) << c.pid << " " << c.lang << " " << c.kind;
    // Kind is mem for any incident kind containing "mem" (process_mem, system_mem) and cpu
    // otherwise, even when nothing was found.
    EXPECT_EQ(h.Kind, std::string(c.kind).find("mem") != std::string::npos ? "mem" : "cpu");
  }
}

}  // namespace
}  // namespace vesk::evidence
