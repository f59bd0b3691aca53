/*
 * Tests the extractors that turn a pprof top table, a goroutine dump, a py-spy dump or a
 * gdb/pstack backtrace into one Hotspot of function, shortened location and evidence label, plus
 * Line, which formats a Hotspot, and shorten, which trims a path. pprofTopText takes text; the
 * other readers take a path, so each case is written to a file in a TempDir first. ExtractHotspot
 * chooses the dump file from the pid, language and incident kind, and sets Kind from the incident
 * kind. Missing files, truncated dumps and binary junk give an empty function and location.
 */
#include "collector/hotspot.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vesk::collector {
namespace {

using model::Hotspot;

// A literal with its embedded NUL bytes.
template <size_t N>
std::string bytes(const char (&s)[N]) {
  // N - 1 drops only the literal's terminating NUL; building from a plain const char* would stop
  // at the first embedded NUL.
  return std::string(s, N - 1);
}

void expectHotspot(const Hotspot& h, const std::string& func, const std::string& loc,
                   const std::string& evidence, const std::string& context) {
  // The context string labels each failure with its case.
  EXPECT_EQ(h.Func, func) << context;
  EXPECT_EQ(h.Location, loc) << context;
  EXPECT_EQ(h.Evidence, evidence) << context;
}

// Expects no failure to be reported once every hotspot pattern has been compiled.
TEST(Hotspot, PatternsCompile) { EXPECT_FALSE(CheckHotspotPatterns()); }

TEST(Hotspot, LineAndShorten) {
  // Line is empty unless there is a function or location; evidence alone gives nothing. An empty
  // location is skipped, but an empty function still leaves its two-space separator, hence three
  // spaces after the colon in the "a/b.c:1" case.
  EXPECT_EQ(Line({"cpu", "", "", ""}), "");
  EXPECT_EQ(Line({"cpu", "", "", "frame #0"}), "");
  EXPECT_EQ(Line({"mem", "main.alloc", "", ""}), "hotspot(mem): main.alloc");
  EXPECT_EQ(Line({"cpu", "main.busy", "cmd/main.go:15", "flat 33.33%"}),
            "hotspot(cpu): main.busy  cmd/main.go:15  flat 33.33%");
  EXPECT_EQ(Line({"cpu", "", "a/b.c:1", ""}), "hotspot(cpu):   a/b.c:1");
  EXPECT_EQ(Line({"cpu", "f", "", "frame #0"}), "hotspot(cpu): f  frame #0");

  // shorten keeps at most the last two path components: "/srv/app/cmd/main.go:15" becomes
  // "cmd/main.go:15" and "../sysdeps/epoll.c:30" becomes "sysdeps/epoll.c:30"; shorter paths, a
  // leading slash included, stay unchanged.
  struct {
    std::string in, out;
  } cases[] = {{"main.go:3", "main.go:3"},
               {"app/main.go:3", "app/main.go:3"},
               {"/main.go:3", "/main.go:3"},
               {"/srv/app/cmd/main.go:15", "cmd/main.go:15"},
               {"../sysdeps/epoll.c:30", "sysdeps/epoll.c:30"},
               {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(shorten(c.in), c.out) << c.in;
}

// The worked rows: one line of evidence each, in the file or text it comes from.
TEST(Hotspot, WorkedEvidenceRows) {
  testing::TempDir dir;
  // The flat% column becomes the evidence "flat 33.33%", and the source path is shortened to two
  // components.
  expectHotspot(pprofTopText("      10ms 33.33% 33.33%       10ms 33.33%  main.busy "
                             "/srv/app/cmd/main.go:15\n",
                             "cpu"),
                "main.busy", "cmd/main.go:15", "flat 33.33%", "pprof row");
  // The tab before the position and the "+0x1d" offset are dropped from the location.
  expectHotspot(goroutineTop(dir.write("g.txt",
                                       "goroutine 7 [running]:\nmain.worker(...)\n"
                                       "\t/srv/app/worker.go:42 +0x1d\n")),
                "main.worker", "app/worker.go:42", "running goroutine", "goroutine frame");
  expectHotspot(
      pyspyTop(
          dir.write("p.txt", "Thread 12 (active): \"MainThread\"\n    busy_loop (app.py:10)\n"),
          "cpu"),
      "busy_loop", "app.py:10", "top frame", "py-spy frame");
  // A gdb frame gives its position after "at"; a pstack frame naming only a library after "from"
  // has no location.
  expectHotspot(nativeTop(dir.write("gdb.txt",
                                    "#0  0x7f1c in epoll_wait (epfd=3) at ../sysdeps/epoll.c:30\n"),
                          "cpu"),
                "epoll_wait", "sysdeps/epoll.c:30", "frame #0", "gdb frame");
  expectHotspot(
      nativeTop(dir.write("pstack.txt", "#0  0x7f1c in nanosleep () from /lib64/libc.so.6\n"),
                "mem"),
      "nanosleep", "", "frame #0", "pstack frame");
}

TEST(Hotspot, PprofTableRowSelection) {
  const std::string header =
      "File: svc\nType: cpu\nShowing nodes accounting for 980ms, 100% of 980ms total\n"
      "      flat  flat%   sum%        cum   cum%\n";
  struct {
    const char* name;
    std::string rows;
    std::string func, loc, evidence;
  } cases[] = {
      {"whole-number shares are skipped",
       "     980ms   100%   100%      980ms   100%  main.all /a/b/c.go:1\n"
       "         0     0%   100%      980ms   100%  main.none /a/b/d.go:2\n"
       "      10ms  1.02%   100%       10ms  1.02%  main.small /x/y/z.go:3\n",
       "main.small", "y/z.go:3", "flat 1.02%"},
      {"inlined rows keep function and position",
       "     540ms 55.10% 55.10%      540ms 55.10%  main.hot /srv/app/main.go:15 (inline)\n",
       "main.hot", "app/main.go:15", "flat 55.10%"},
      {"partially inlined rows too",
       "     540ms 55.10% 55.10%      540ms 55.10%  main.hot /srv/main.go:9 (partial-inline)\n",
       "main.hot", "srv/main.go:9", "flat 55.10%"},
      {"an empty profile has no row", "", "", "", ""},
      {"a line beyond 64 KiB ends the reading",
       std::string(70000, 'x') + "\n     540ms 55.10% 55.10%  540ms 55.10%  main.hot /a/b.go:1\n",
       "", "", ""},
  };
  // The Kind is passed through as given, "mem" here.
  for (const auto& c : cases) {
    Hotspot h = pprofTopText(header + c.rows, "mem");
    EXPECT_EQ(h.Kind, "mem") << c.name;
    expectHotspot(h, c.func, c.loc, c.evidence, c.name);
  }
  // A line that fits into 64 KiB with its line end is still read.
  Hotspot h =
      pprofTopText(std::string(65534, 'y') + "\r\n 1ms 5.00% 5.00% 1ms 5.00% f /p/q.go:1\n", "cpu");
  // 65534 bytes plus "\r\n" make exactly 65536, the limit, so the row after it is still parsed,
  // unlike the 70000-byte case.
  EXPECT_EQ(h.Func, "f");
}

TEST(Hotspot, GoroutineDumpRules) {
  testing::TempDir dir;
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
      {"only runtime frames: the last one read",
       "goroutine 1 [running]:\nruntime.a()\n\t/r/x/a.go:1 +0x1\nruntime.b()\n\t/r/x/b.go:2 +0x1\n",
       "runtime.b", "x/b.go:2", "running goroutine"},
      {"a frame line without a position keeps the previous one",
       "goroutine 1 [running]:\nruntime.a()\n\t/r/x/a.go:1 +0x1\nmain.b()\nnot a position\n",
       "main.b", "x/a.go:1", "running goroutine"},
      {"a truncated dump: the last frame has no next line", "goroutine 1 [running]:\nmain.cut()",
       "", "", ""},
      {"no running goroutine", "goroutine 1 [select]:\nmain.wait()\n\t/a/b/c.go:1 +0x1\n", "", "",
       ""},
      {"binary junk",
       bytes("\0\xff\xfe"
             "goroutine [running]\n\x01("),
       "", "", ""},
  };
  // Goroutine dumps always give Kind "cpu".
  for (const auto& c : cases) {
    Hotspot h = goroutineTop(dir.write("g.txt", c.dump));
    EXPECT_EQ(h.Kind, "cpu") << c.name;
    expectHotspot(h, c.func, c.loc, c.evidence, c.name);
  }
  // Frames are looked for only within 20 lines of the header.
  std::string deep = "goroutine 1 [running]:\n";
  for (int i = 0; i < 10; ++i) deep += "runtime.f()\n\t/r/x/f.go:1 +0x1\n";
  deep += "main.tooDeep()\n\t/a/b/c.go:1 +0x1\n";
  // The ten runtime frames fill the 20 lines after the header, so main.tooDeep on the 21st is
  // never seen and the last runtime frame read is reported.
  EXPECT_EQ(goroutineTop(dir.write("g.txt", deep)).Func, "runtime.f");
  // A missing dump gives an empty function.
  EXPECT_EQ(goroutineTop(dir.file("missing.txt")).Func, "");
}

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
  for (const auto& c : cases) {
    Hotspot h = pyspyTop(dir.write("p.txt", c.dump), "mem");
    EXPECT_EQ(h.Kind, "mem") << c.name;
    // Every hit is labelled "top frame"; a miss has no evidence.
    expectHotspot(h, c.func, c.loc, c.func.empty() ? "" : "top frame", c.name);
  }
  // Even a missing dump keeps the requested Kind.
  EXPECT_EQ(pyspyTop(dir.file("missing.txt"), "cpu").Kind, "cpu");
}

TEST(Hotspot, NativeBacktraceRules) {
  testing::TempDir dir;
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
  // A missing backtrace file formats to an empty line.
  EXPECT_EQ(Line(nativeTop(dir.file("missing.txt"), "cpu")), "");
}

TEST(Hotspot, ExtractChoosesTheEvidenceByLanguageAndKind) {
  testing::TempDir dir;
  // Dump files are found by pid: native-bt-<pid>.txt, pyspy-dump-<pid>.txt and
  // go-<pid>-goroutine.txt.
  dir.write("native-bt-5.txt", "#0  0x1 in poll () from /lib/libc.so.6\n");
  dir.write("pyspy-dump-6.txt", "Thread 6 (active): \"MainThread\"\n    busy (app.py:3)\n");
  dir.write("go-7-goroutine.txt", "goroutine 1 [running]:\nmain.spin()\n\t/a/b/c.go:4 +0x1\n");
  // A go process is never read through its native backtraces.
  dir.write("native-bt-7.txt", "#0  0x1 in futex () from /lib/libc.so.6\n");
  struct {
    int64_t pid;
    const char* lang;
    const char* kind;
    std::string line;
  } cases[] = {
      {5, "native", "process_cpu", "hotspot(cpu): poll  frame #0"},
      {5, "", "system_mem", "hotspot(mem): poll  frame #0"},
      {6, "python", "process_mem", "hotspot(mem): busy  app.py:3  top frame"},
      {6, "native", "process_cpu", ""},
      // Without a CPU profile the goroutine dump is read; a memory incident never reads it.
      {7, "go", "process_cpu", "hotspot(cpu): main.spin  b/c.go:4  running goroutine"},
      {7, "go", "process_mem", ""},
      {8, "go", "process_cpu", ""},
  };
  for (const auto& c : cases) {
    Hotspot h = ExtractHotspot(dir.path(), c.pid, c.lang, c.kind);
    EXPECT_EQ(Line(h), c.line) << c.pid << " " << c.lang << " " << c.kind;
    // Kind is "mem" whenever the incident kind contains "mem", otherwise "cpu", even when no
    // hotspot is found.
    EXPECT_EQ(h.Kind, std::string(c.kind).find("mem") != std::string::npos ? "mem" : "cpu");
  }
}

}  // namespace
}  // namespace vesk::collector
