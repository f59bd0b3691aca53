// The hotspot readers of pprof profiles, goroutine dumps, py-spy dumps and native
// backtraces, and the flame graph of a profile.
//
// Byte 0 picks the reader; modes 0..3 feed it the rest as it is (through a file
// where the reader takes a path), modes 4..6 build a well-formed dump around a
// fuzzed function name and require that name back.
#include <string>

#include "evidence/flamegraph.h"
#include "evidence/hotspot.h"
#include "evidence/pprof.h"
#include "fuzz_support.h"

namespace {

using vesk::fuzz::check;
using vesk::model::Hotspot;

// Checks that the kind is passed through and that no field spans lines. Evidence must accompany
// any function or location, and Line is empty exactly when both are empty.
void checkHotspot(const Hotspot& h, const std::string& kind) {
  check(h.Kind == kind);
  for (const std::string* s : {&h.Func, &h.Location, &h.Evidence})
    check(s->find('\n') == std::string::npos);
  if (!h.Func.empty() || !h.Location.empty()) check(!h.Evidence.empty());
  std::string line = vesk::evidence::Line(h);
  check(line.empty() == (h.Func.empty() && h.Location.empty()));
}

// Characters of an identifier, taken from the input; never empty.
std::string ident(std::string_view in) {
  std::string out;
  for (char c : in) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '.';
    // Non-identifier characters are dropped and the result is capped at 80, so "a-b!c" becomes
    // "abc".
    if (keep && out.size() < 80) out += c;
  }
  // The "x" fallback keeps the built name from being just "pkg_".
  return out.empty() ? "x" : out;
}

void built(int mode, std::string_view in) {
  // The first byte sets the line number, plus one, giving 1..256 and never 0. Byte 41 gives ":42";
  // empty input gives 7.
  unsigned line = in.empty() ? 7 : static_cast<uint8_t>(in[0]) + 1;
  std::string fn = "pkg_" + ident(in.substr(in.empty() ? 0 : 1));
  std::string at = ":" + std::to_string(line);
  Hotspot h;
  switch (mode) {
    case 0: {
      // The fuzzed frame sits below runtime.gopark in goroutine 1. The check requires the main
      // frame with its location cut to cmd/main.go.
      std::string dump =
          "goroutine 1 [running]:\nruntime.gopark(0x0)\n\t/usr/lib/go/src/runtime/proc.go:398 "
          "+0x1d\nmain." +
          fn + "(0xc000012345, 0x1)\n\t/srv/app/cmd/main.go" + at +
          " +0x45\ncreated by main.main\n\t/srv/app/cmd/main.go:9 +0x25\n\ngoroutine 2 [select]:\n";
      h = vesk::evidence::goroutineTop(vesk::fuzz::scratchFile("goroutine.txt", dump));
      check(h.Func == "main." + fn && h.Location == "cmd/main.go" + at);
      break;
    }
    case 1: {
      // The main thread is idle and the worker is active. The expected hotspot comes from the
      // worker, with the path cut to jobs/run.py.
      std::string dump =
          "Process 4242: python3 app.py\nPython v3.11.2 (/usr/bin/python3.11)\n\n"
          "Thread 4242 (idle): \"MainThread\"\n    wait (threading.py:320)\n"
          "Thread 4250 (active): \"worker\"\n    " +
          fn + " (/srv/app/jobs/run.py" + at + ")\n    main (app.py:3)\n";
      h = vesk::evidence::pyspyTop(vesk::fuzz::scratchFile("pyspy.txt", dump), "cpu");
      check(h.Func == fn && h.Location == "jobs/run.py" + at);
      break;
    }
    default: {
      // Frame #0 carries arguments in parentheses. The check requires the bare name and the
      // location cut to spin/loop.c.
      std::string bt = "Thread 1 (Thread 0x7f2b1c (LWP 4242)):\n#0  0x00007f2b1d in " + fn +
                       " (n=3, buf=0x55) at /src/spin/loop.c" + at +
                       "\n#1  0x000055d0 in main () at /src/spin/main.c:9\n";
      h = vesk::evidence::nativeTop(vesk::fuzz::scratchFile("native.txt", bt), "mem");
      check(h.Func == fn && h.Location == "spin/loop.c" + at);
      break;
    }
  }
  check(!h.Evidence.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = vesk::fuzz::asText(data + 1, size - 1);
  // Modes 0..3 feed raw input to a reader, and modes 4..6 become built modes 0..2.
  int mode = data[0] % 7;
  switch (mode) {
    case 0: {
      auto profile = vesk::evidence::ParseProfile(in);
      // Input that fails to parse as a profile ends the case with no properties checked.
      if (!profile) break;
      checkHotspot(vesk::evidence::profileHotspot(*profile, "cpu", "cpu"), "cpu");
      vesk::evidence::FlameGraphOptions opt;
      std::string svg = vesk::evidence::RenderFlameGraph(
          vesk::evidence::foldProfile(*profile, profile->valueIndex("samples")), opt);
      check(svg.size() < (64u << 20));
      break;
    }
    case 1:
      // Each reader reuses one scratch file name, overwritten on every run.
      checkHotspot(vesk::evidence::goroutineTop(vesk::fuzz::scratchFile("goroutine.txt", in)),
                   "cpu");
      break;
    case 2:
      checkHotspot(vesk::evidence::pyspyTop(vesk::fuzz::scratchFile("pyspy.txt", in), "mem"),
                   "mem");
      break;
    case 3:
      checkHotspot(vesk::evidence::nativeTop(vesk::fuzz::scratchFile("native.txt", in), "cpu"),
                   "cpu");
      break;
    default:
      built(mode - 4, in);
      break;
  }
  (void)vesk::evidence::shorten(in);
  return 0;
}
