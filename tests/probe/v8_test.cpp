/*
 * Tests V8Reader, which turns a stopped thread's pc, sp and fp plus a stack copy into frame names,
 * first against heaps, stacks and metadata built with the fake_v8 helpers, then against a live
 * node process. The fake tests go through openFake and walk: walk opens a fresh reader on node 20
 * metadata, pushes one frame with chosen context and function slots over a native caller returning
 * to kMainPc, and names native pcs with nativeOf. The live tests need root; SpinningNode starts
 * node on kScript, sample stops its main thread repeatedly and counts walks that name
 * fibonacciSlow, and report prints the tallies. A PerfMap can name JIT code where the heap cannot.
 */
#include "probe/v8.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "probe/fake_v8.h"
#include "probe/live_target.h"
#include "support/temp_dir.h"

namespace vesk::probe {
namespace {

using testing::LiveMemory;
using testing::LiveSymbols;

// The script writes ready only after fibonacciSlow is defined, using writeSync on descriptor 1 so
// the line reaches the pipe at once; the endless loop then keeps fibonacciSlow on the stack for
// every sample.
constexpr const char* kScript =
    R"(function fibonacciSlow(n) { return n < 2 ? n : fibonacciSlow(n - 1) + fibonacciSlow(n - 2); }
require('fs').writeSync(1, 'ready\n');
for (;;) fibonacciSlow(25);
)";

// node running kScript from a temp dir; killed and reaped on destruction.
class SpinningNode {
 public:
  explicit SpinningNode(std::vector<std::string> flags) {
    script_ = dir_.write("app.js", kScript);
    int out[2];
    // On a failed pipe, pid_ stays -1 and ready_ false, so the test's ASSERT on ready() fails
    // instead of hanging.
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {"node"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(script_);
    pid_ = ::fork();
    // The child points stdout at the pipe's write end and closes both original descriptors; if
    // exec fails, _exit(127) leaves without running the parent's destructors or test framework in
    // the child.
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      // execvp needs a null-terminated array of char*; the pointers refer into args, which lives
      // until exec replaces the process image.
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its own write end, so a child that dies gives end of file rather than
    // a hang; poll waits up to 30 s for the first output.
    pollfd p{out[0], POLLIN, 0};
    // One byte is kept back in the read so buf stays nul-terminated for the std::string
    // conversion.
    char buf[16] = {};
    // ready_ needs a successful fork, data within the timeout, a non-empty read and output
    // beginning with ready; rfind at position 0 is a prefix test.
    ready_ = pid_ > 0 && ::poll(&p, 1, 30'000) == 1 && ::read(out[0], buf, sizeof buf - 1) > 0 &&
             std::string(buf).rfind("ready", 0) == 0;
    ::close(out[0]);
  }
  ~SpinningNode() {
    // SIGKILL cannot be caught by the spinning script, and waitpid reaps the child so no zombie is
    // left; the perf map that node writes for its pid under /tmp is removed as well.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      std::remove(("/tmp/perf-" + std::to_string(pid_) + ".map").c_str());
    }
  }
  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  const std::string& script() const { return script_; }

 private:
  // Holds app.js; it is destroyed with this object, after the destructor body has already killed
  // node.
  vesk::testing::TempDir dir_;
  std::string script_;
  // Stays -1 until fork succeeds; the destructor signals only positive pids, so a failed pipe or
  // fork never kills anything.
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Memory that answers nothing: the walk then has only the stack and the perf map.
class NoMemory final : public Memory {
 public:
  bool read(uint64_t, void*, size_t) override { return false; }
};

// samples counts snapshots taken and named those whose walk held the wanted frame; worst is the
// walk with the most reads, total sums reads and bytes over all walks, and example keeps the
// frames of the last named walk.
struct Sampled {
  int samples = 0, named = 0;
  V8Reader::WalkCost worst, total;
  std::vector<std::string> example;
};

// Stops node's main thread `count` times and counts the walks that hold a frame
// "fibonacciSlow  <script>:1".
Sampled sample(const SpinningNode& node, V8Reader& reader, Memory& heap, const PerfMap* perfMap,
               int count) {
  LiveSymbols syms(node.pid());
  std::unordered_map<uint64_t, std::string> names;  // libdwfl looks a name up by a scan
  // On a miss, names[pc] both stores and returns the looked-up name, so an empty answer is cached
  // too and never looked up again.
  auto native = [&](uint64_t pc) {
    auto it = names.find(pc);
    return it != names.end() ? it->second : names[pc] = syms.nameOf(pc);
  };
  // Name, two spaces, then script:line, the form frames returns, e.g. fibonacciSlow, two spaces,
  // the script path and :1.
  const std::string want = "fibonacciSlow  " + node.script() + ":1";
  Sampled s;
  for (int i = 0; i < count; ++i) {
    ::usleep(10'000);
    // The 10 ms sleep lets node run between stops; a failed snapshot is skipped without counting,
    // so samples can end below count.
    std::optional<testing::ThreadSnapshot> snap = testing::snapshotThread(node.pid());
    if (!snap) continue;
    ++s.samples;
    // The copy is anchored at the stopped sp so the reader can map stack addresses to bytes in
    // snap->stack.
    StackCopy stack{snap->sp, snap->stack};
    std::vector<std::string> frames =
        reader.frames({snap->pc, snap->sp, snap->fp}, stack, heap, native, perfMap);
    for (const std::string& f : frames) {
      if (f == want) {
        ++s.named;
        s.example = frames;
        break;
      }
    }
    // worst is replaced only on more reads, so its bytes are those of that walk and need not be
    // the largest byte count seen.
    if (reader.lastWalk().reads > s.worst.reads) s.worst = reader.lastWalk();
    s.total.reads += reader.lastWalk().reads;
    s.total.bytes += reader.lastWalk().bytes;
  }
  return s;
}

void report(const char* what, const Sampled& s) {
  std::ostringstream out;
  // Dividing by at least 1 prints zero averages when no snapshot succeeded; the integer division
  // truncates.
  const int n = s.samples > 0 ? s.samples : 1;
  out << what << ": " << s.named << " of " << s.samples << " samples named; a walk "
      << s.total.reads / n << " reads, " << s.total.bytes / n << " bytes on average, at most "
      << s.worst.reads << " reads, " << s.worst.bytes << " bytes; e.g.";
  // Only the first six frames of the example walk are printed.
  for (size_t i = 0; i < s.example.size() && i < 6; ++i) out << " | " << s.example[i];
  std::printf("%s\n", out.str().c_str());
}

using testing::FakeHeap;
using testing::FakeMemory;
using testing::FakeStack;
using testing::FakeSymbols;

// kTrampolinePc and kMainPc fall in ranges nativeOf names; kJitPc lies in neither, so unless the
// heap or a perf map names it, the walk reports it as kJitFrame.
constexpr uint64_t kTrampolinePc = 0x1000, kMainPc = 0x2000, kJitPc = 0x500000000;

// The trampoline range covers 0x1000 to below 0x1800 and main covers 0x1800 to below 0x2800, so
// the two adjoin: 0x1010 is the trampoline, 0x1800 is main, 0x500000010 gets the empty string,
// meaning no native name.
std::string nativeOf(uint64_t pc) {
  if (pc >= kTrampolinePc && pc < kTrampolinePc + 0x800)
    return "Builtins_InterpreterEntryTrampoline";
  if (pc >= kMainPc - 0x800 && pc < kMainPc + 0x800) return "main";
  return "";
}

// The fake memory and symbols exist only for the call to Open; the returned reader is later used
// with other memory.
Result<V8Reader> openFake(const std::vector<std::pair<std::string, int32_t>>& metadata) {
  FakeMemory mem;
  FakeSymbols syms;
  testing::serveMetadata(metadata, &mem, &syms);
  return V8Reader::Open(mem, syms);
}

// The frames of a stack whose innermost frame runs at pc with the given context and
// function slots, called from a native frame (a frame-type marker for a context).
std::vector<std::string> walk(const FakeHeap& heap, uint64_t pc, uint64_t context,
                              uint64_t function, const PerfMap* perfMap = nullptr) {
  // On a failed Open the error becomes the single frame, so a comparison in a test shows it.
  Result<V8Reader> reader = openFake(testing::node20Metadata());
  if (!reader.ok()) return {"open: " + reader.error()};
  FakeStack stack;
  // The innermost frame returns to kMainPc, which gives the main frame; the second push supplies a
  // caller whose context slot holds a marker and whose return address is 0.
  const uint64_t fp = stack.push(context, function, kMainPc);
  stack.push(FakeHeap::smi(0) | 6, 0, 0);
  FakeMemory mem;
  // The heap bytes are mapped at FakeHeap::kBase, where the pointers the heap built point.
  mem.map(FakeHeap::kBase, heap.bytes);
  // The sp handed over is the stack copy's base, so the whole fake stack is in view of the walk.
  return reader.value().frames({pc, FakeStack::kBase, fp}, {FakeStack::kBase, stack.bytes}, mem,
                               nativeOf, perfMap);
}

constexpr const char* kSource = "// app\n\nfunction work() { for (;;); }\n";
constexpr int64_t kWorkAt = 21;  // on line 3

// A heap with one function built by `make`; returns its JSFunction.
using MakeFunction = std::function<uint64_t(FakeHeap&)>;

// Builds the script /srv/app.js over kSource, a scope info flagged as a named function scope
// spanning kWorkAt to kWorkAt+12, and a JSFunction over its shared info; an undefined lineEnds
// makes the reader count lines in the source, and tests pass 0 or a non-string name to feed
// malformed slots.
uint64_t namedWork(FakeHeap& h, uint64_t name, uint64_t lineEnds) {
  uint64_t script = h.script(h.string("/srv/app.js"), h.string(kSource), lineEnds);
  uint64_t info = h.scopeInfo(FakeHeap::kFunctionScope | FakeHeap::kNamed | FakeHeap::kInferred,
                              name, h.undefined(), kWorkAt, kWorkAt + 12);
  return h.function(h.shared(info, script));
}

TEST(V8Reader, NamesFunctionsOfAWellFormedHeap) {
  struct Case {
    const char* what;
    MakeFunction make;
    std::string want;
  } cases[] = {
      {"line counted in the source",
       [](FakeHeap& h) { return namedWork(h, h.string("work"), h.undefined()); },
       "work  /srv/app.js:3"},
      {"line from the line ends",
       [](FakeHeap& h) {
         return namedWork(h, h.string("work"),
                          h.fixedArray({FakeHeap::smi(6), FakeHeap::smi(7), FakeHeap::smi(36)}));
       },
       "work  /srv/app.js:3"},
      {"two-byte name",
       [](FakeHeap& h) { return namedWork(h, h.twoByte(u"h\u00e9llo\u4e16"), h.undefined()); },
       "h\xc3\xa9llo\xe4\xb8\x96  /srv/app.js:3"},
      {"control characters escaped",
       [](FakeHeap& h) { return namedWork(h, h.string("a\nb"), h.undefined()); },
       "a\\x0ab  /srv/app.js:3"},
      {"inferred name",
       [](FakeHeap& h) {
         uint64_t script = h.script(h.string("/srv/app.js"), h.string(kSource), h.undefined());
         uint64_t info = h.scopeInfo(FakeHeap::kFunctionScope | FakeHeap::kInferred, 0,
                                     h.string("handler"), 0, 5);
         return h.function(h.shared(info, script));
       },
       "handler  /srv/app.js:1"},
      {"anonymous",
       [](FakeHeap& h) {
         uint64_t script = h.script(h.string("/srv/app.js"), h.string(kSource), h.undefined());
         // No name flags at all: the frame is shown as (anonymous).
         return h.function(h.shared(h.scopeInfo(FakeHeap::kFunctionScope, 0, 0, 0, 5), script));
       },
       "(anonymous)  /srv/app.js:1"},
      {"name without scope info or position",
       [](FakeHeap& h) {
         uint64_t script = h.script(h.string("/srv/app.js"), h.string(kSource), h.undefined());
         // Shared info holding a string instead of scope info: the string is the name, and with no
         // position the line is left off.
         return h.function(h.shared(h.string("lazy"), script));
       },
       "lazy  /srv/app.js"},
      {"script name in pieces",
       [](FakeHeap& h) {
         // A cons string of length 11 whose halves, 5 and 6 characters long, must be joined to
         // give the script name.
         uint64_t name = h.cons(h.string("/srv/"), h.string("app.js"), 11);
         uint64_t script = h.script(name, h.string(kSource), h.undefined());
         return h.function(h.shared(h.string("work"), script));
       },
       "work  /srv/app.js"},
      {"no script",
       [](FakeHeap& h) { return h.function(h.shared(h.string("builtin"), h.undefined())); },
       "builtin"},
  };
  for (const Case& c : cases) {
    FakeHeap heap;
    uint64_t fn = c.make(heap);
    std::vector<std::string> frames = walk(heap, kTrampolinePc, heap.context(), fn);
    // A pc in the trampoline is named from the heap instead of by its native name, and main
    // follows from the return address.
    EXPECT_EQ(frames, (std::vector<std::string>{c.want, "main"})) << c.what;
  }
}

// When a slot check fails, the frame keeps what the pc alone gives: the trampoline's native name,
// main for native code, or kJitFrame for a pc nothing names.
TEST(V8Reader, FramesThatDoNotCheckOutAreNotNamedFromTheHeap) {
  const std::string trampoline = "Builtins_InterpreterEntryTrampoline";
  struct Case {
    const char* what;
    uint64_t pc;
    std::function<std::pair<uint64_t, uint64_t>(FakeHeap&)> slots;  // context, function
    std::string want;
  } cases[] = {
      {"frame-type marker for a context", kTrampolinePc,
       [](FakeHeap& h) {
         // The context slot holds a Smi marker, so the frame is not read as a JavaScript frame
         // even though the function slot is well formed.
         return std::pair{FakeHeap::smi(0) | 6, namedWork(h, h.string("work"), 0)};
       },
       trampoline},
      {"function slot holds a string", kTrampolinePc,
       [](FakeHeap& h) {
         return std::pair{h.context(), h.string("work")};
       },
       trampoline},
      {"context slot holds a function", kTrampolinePc,
       [](FakeHeap& h) {
         uint64_t fn = namedWork(h, h.string("work"), 0);
         return std::pair{fn, fn};
       },
       trampoline},
      {"function without shared info", kTrampolinePc,
       [](FakeHeap& h) {
         return std::pair{h.context(), h.function(h.string("work"))};
       },
       trampoline},
      {"map whose map is not the meta map", kTrampolinePc,
       [](FakeHeap& h) {
         uint64_t fn = namedWork(h, h.string("work"), 0);
         // The fake map's 16-bit field at offset 12 is set to kFunction, so it matches a function
         // map by that field; writing it to offset 0 of fn makes it fn's map.
         uint64_t fake = h.object(FakeHeap::kFunction, 2);  // a "map" whose map is a function map
         h.set16(fake, 12, FakeHeap::kFunction);
         h.set(fn, 0, fake);
         return std::pair{h.context(), fn};
       },
       trampoline},
      {"named scope info whose name slot holds a number", kJitPc,
       [](FakeHeap& h) {
         // kNamed promises a string in the name slot, which here holds a Smi.
         return std::pair{h.context(), namedWork(h, FakeHeap::smi(7), 0)};
       },
       std::string(kJitFrame)},
      {"scope info position not a pair of numbers", kJitPc,
       [](FakeHeap& h) {
         uint64_t script = h.script(h.string("/srv/app.js"), h.string(kSource), h.undefined());
         uint64_t info = h.scopeInfo(FakeHeap::kFunctionScope, 0, 0, 0, 5);
         // Overwrites the slot at offset 32 of the scope info with a string, so the position is no
         // longer a pair of numbers.
         h.set(info, 32, h.string("x"));
         return std::pair{h.context(), h.function(h.shared(info, script))};
       },
       std::string(kJitFrame)},
      {"native code is never JavaScript", kMainPc,
       [](FakeHeap& h) {
         // A well-formed function in the slots does not turn a pc inside main into a JavaScript
         // frame.
         return std::pair{h.context(), namedWork(h, h.string("work"), 0)};
       },
       "main"},
      {"self-referencing name", kJitPc,
       [](FakeHeap& h) {
         // A cons string of length 8 whose two halves, at offsets 16 and 24, both point back to
         // itself; following it without a bound would never end.
         uint64_t name = h.cons(0, 0, 8);
         h.set(name, 16, name);
         h.set(name, 24, name);
         return std::pair{h.context(), h.function(h.shared(name, h.undefined()))};
       },
       std::string(kJitFrame)},
  };
  for (const Case& c : cases) {
    FakeHeap heap;
    auto [context, function] = c.slots(heap);
    std::vector<std::string> frames = walk(heap, c.pc, context, function);
    // ASSERT rather than EXPECT, so frames[0] is never read from an empty result.
    ASSERT_FALSE(frames.empty()) << c.what;
    EXPECT_EQ(frames[0], c.want) << c.what;
  }
}

TEST(V8Reader, PerfMapNamesJitCodeTheHeapCannot) {
  // Each entry is a hex start and a hex size: the first covers kJitPc up to kJitPc+0xff; the JS
  // entries' columns and the * or ~ markers are dropped, an empty JS name gives (anonymous), while
  // non-JS entries and JS entries whose position is not numeric are shown as written.
  PerfMap map = PerfMap::Parse(
      "500000000 100 JS:*work /srv/app.js:3:10\n"
      "500000100 100 JS:~ /srv/app.js:9:1\n"
      "500000200 100 Builtin:ArgumentsAdaptorTrampoline\n"
      "500000300 100 JS:^odd name /srv/x.js:nope\n");
  struct Case {
    uint64_t pc;
    std::string want;
  } cases[] = {
      {kJitPc + 0x10, "work  /srv/app.js:3"},
      {kJitPc + 0x110, "(anonymous)  /srv/app.js:9"},
      {kJitPc + 0x210, "Builtin:ArgumentsAdaptorTrampoline"},
      {kJitPc + 0x310, "JS:^odd name /srv/x.js:nope"},
      {kJitPc + 0x410, std::string(kJitFrame)},
  };
  for (const Case& c : cases) {
    FakeHeap heap;
    // The function slot holds a string, so the heap cannot name the frame and only the perf map
    // can; kJitPc+0x410 lies past every entry and stays kJitFrame.
    std::vector<std::string> frames = walk(heap, c.pc, heap.context(), heap.string("x"), &map);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames[0], c.want) << std::hex << c.pc;
  }
}

TEST(V8Reader, WalksEndOnBadChains) {
  Result<V8Reader> reader = openFake(testing::node20Metadata());
  ASSERT_TRUE(reader.ok()) << reader.error();
  FakeMemory mem;
  std::vector<uint8_t> loop(64, 0);  // fp at +16 points to itself
  const uint64_t fp = FakeStack::kBase + 16;
  // The saved fp at fp equals fp itself, with kMainPc at fp+8; a single frame back shows the walk
  // ends there without reporting the caller.
  std::memcpy(loop.data() + 16, &fp, 8);
  std::memcpy(loop.data() + 24, &kMainPc, 8);
  EXPECT_EQ(
      reader.value()
          .frames({kJitPc, FakeStack::kBase, fp}, {FakeStack::kBase, loop}, mem, nativeOf, nullptr)
          .size(),
      1u);
  FakeStack deep;
  // 1000 frames, each returning to main; the last argument, 5, caps the result at the pc's frame
  // and four mains.
  for (int i = 0; i < 1000; ++i) deep.push(0, 0, kMainPc);
  EXPECT_EQ(reader.value().frames({kJitPc, FakeStack::kBase, deep.fps[0]},
                                  {FakeStack::kBase, deep.bytes}, mem, nativeOf, nullptr, 5),
            (std::vector<std::string>{std::string(kJitFrame), "main", "main", "main", "main"}));
  // With no stack bytes and sp and fp 0, only the pc's own frame comes back.
  EXPECT_EQ(reader.value().frames({kJitPc, 0, 0}, {}, mem, nativeOf, nullptr).size(), 1u);
}

// Pointers and numbers of a well-formed heap scrambled: whatever the walk says is
// a name the heap holds, or no JavaScript name at all.
TEST(V8Reader, ScrambledHeapNamesOnlyWhatIsThere) {
  // A fixed seed makes failures repeat; each of 2000 rounds rebuilds the well-formed heap and
  // overwrites 1 to 4 of its recorded slots.
  std::mt19937_64 rng(20);
  for (int round = 0; round < 2000; ++round) {
    FakeHeap heap;
    uint64_t fn =
        namedWork(heap, heap.string("work"),
                  heap.fixedArray({FakeHeap::smi(6), FakeHeap::smi(7), FakeHeap::smi(36)}));
    uint64_t context = heap.context();
    const std::vector<uint64_t> objects = heap.objects;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < changes; ++i) {
      // at is a byte offset of a recorded slot in heap.bytes; 8 bytes are written there, either
      // the address of a built object, a Smi from -8 to 55, or 64 random bits.
      const size_t at = heap.slots[rng() % heap.slots.size()];
      uint64_t v = 0;
      switch (rng() % 3) {
        case 0:
          v = objects[rng() % objects.size()];
          break;
        case 1:
          v = FakeHeap::smi(static_cast<int64_t>(rng() % 64) - 8);
          break;
        default:
          v = rng();
          break;
      }
      std::memcpy(heap.bytes.data() + at, &v, 8);
    }
    // Native names are skipped; every other frame must split into a function part that is
    // (anonymous) or a heap string and, after the two spaces, a file that is a heap string.
    for (const std::string& frame : walk(heap, kTrampolinePc, context, fn)) {
      if (frame == "main" || frame == "Builtins_InterpreterEntryTrampoline") continue;
      const size_t gap = frame.find("  ");
      const std::string function = frame.substr(0, gap);
      auto known = [&](const std::string& name) {
        // Heap strings are compared after turning each newline into the \x0a escape, the form in
        // which frames print it.
        for (std::string made : heap.strings) {
          for (size_t nl; (nl = made.find('\n')) != std::string::npos;)
            made.replace(nl, 1, "\\x0a");
          if (made == name) return true;
        }
        return false;
      };
      EXPECT_TRUE(function == "(anonymous)" || known(function)) << frame;
      if (gap != std::string::npos) {
        std::string file = frame.substr(gap + 2);
        // A trailing colon is cut only when every character after it is a digit, so /srv/app.js:3
        // becomes /srv/app.js while a name holding a colon stays whole.
        const size_t colon = file.rfind(':');
        if (colon != std::string::npos &&
            file.find_first_not_of("0123456789", colon + 1) == std::string::npos)
          file.resize(colon);
        EXPECT_TRUE(known(file)) << frame;
      }
    }
  }
}

// Each case drops one symbol from the node 20 metadata or changes its value, and Open must fail
// with that exact message; the last check shows the unaltered metadata opens, so each failure
// comes from the single change.
TEST(V8Reader, OpenSaysWhyMetadataDoesNotFit) {
  struct Case {
    const char* what;
    std::string symbol;
    std::optional<int32_t> value;  // nullopt: the symbol is missing
    std::string error;
  } cases[] = {
      {"missing symbol", "v8dbg_class_Script__name__Object", std::nullopt,
       "no symbol v8dbg_class_Script__name__Object"},
      {"pointer compression", "v8dbg_TaggedSize", 4, "V8 metadata does not fit: v8dbg_TaggedSize"},
      {"Smi in the lower half", "v8dbg_SmiShiftSize", 0, "V8 metadata does not fit: Smi shift"},
      {"other scope info layout", "v8dbg_scopeinfo_idx_first_vars", 5,
       "V8 metadata does not fit: scope info layout"},
      {"frame slot above fp", "v8dbg_off_fp_function", 16,
       "V8 metadata does not fit: frame slot offset"},
      {"negative field offset", "v8dbg_class_JSFunction__shared__SharedFunctionInfo", -8,
       "V8 metadata does not fit: field offset"},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, int32_t>> metadata;
    // The case's symbol is left out when value is nullopt and given the new value otherwise; every
    // other symbol is copied unchanged.
    for (auto& [name, value] : testing::node20Metadata()) {
      if (name != c.symbol) {
        metadata.emplace_back(name, value);
      } else if (c.value) {
        metadata.emplace_back(name, *c.value);
      }
    }
    Result<V8Reader> reader = openFake(metadata);
    ASSERT_FALSE(reader.ok()) << c.what;
    EXPECT_EQ(reader.error(), c.error) << c.what;
  }
  EXPECT_TRUE(openFake(testing::node20Metadata()).ok());
}

// Optimized code, and the interpreter alone.
TEST(V8ReaderLive, NamesTheSpinningFunctionFromTheHeap) {
  // ptrace on node needs root, so the test is skipped for other users.
  if (::geteuid() != 0) GTEST_SKIP() << "stopping node with ptrace needs root";
  struct Case {
    const char* what;
    std::vector<std::string> flags;
  } cases[] = {{"optimized", {}}, {"interpreted", {"--jitless"}}};
  for (const Case& c : cases) {
    const char* flag = c.what;
    // Each case starts its own node: optimized with default flags, interpreted with --jitless.
    SpinningNode node(c.flags);
    ASSERT_TRUE(node.ready()) << flag;
    // Open reads metadata from the live process; the same LiveMemory then serves as the heap for
    // every walk.
    LiveMemory mem(node.pid());
    LiveSymbols syms(node.pid());
    Result<V8Reader> reader = V8Reader::Open(mem, syms);
    ASSERT_TRUE(reader.ok()) << reader.error();
    Sampled s = sample(node, reader.value(), mem, nullptr, 40);
    report(flag, s);
    // Of 40 stops, at least 31 must succeed, and more than 80 percent of those must name
    // fibonacciSlow: with 40 samples, 33 named passes (330 > 320) and 32 fails (320 = 320).
    ASSERT_GT(s.samples, 30) << flag;
    EXPECT_GT(s.named * 10, s.samples * 8) << flag;
  }
}

TEST(V8ReaderLive, PerfMapNamesJitCodeWithoutTheHeap) {
  if (::geteuid() != 0) GTEST_SKIP() << "stopping node with ptrace needs root";
  // With this flag node writes /tmp/perf-<pid>.map, which SpinningNode's destructor removes.
  SpinningNode node({"--perf-basic-prof-only-functions"});
  ASSERT_TRUE(node.ready());
  // node logs the function once it is optimized; wait for that (at most 30 s).
  const std::string path = "/tmp/perf-" + std::to_string(node.pid()) + ".map";
  std::string text;
  // Polls every 50 ms, at most 600 times, which is the 30 s in the comment above, until the
  // optimized entry appears.
  for (int i = 0; i < 600 && text.find("JS:*fibonacciSlow") == std::string::npos; ++i) {
    ::usleep(50'000);
    text = vesk::testing::readAll(path);
  }
  ASSERT_NE(text.find("JS:*fibonacciSlow " + node.script() + ":1:"), std::string::npos) << text;
  PerfMap map = PerfMap::Parse(text);
  LiveMemory mem(node.pid());
  LiveSymbols syms(node.pid());
  Result<V8Reader> reader = V8Reader::Open(mem, syms);
  ASSERT_TRUE(reader.ok()) << reader.error();
  // Every heap read fails, so only the perf map and native symbols can name frames.
  NoMemory none;
  Sampled s = sample(node, reader.value(), none, &map, 40);
  report("perf map", s);
  ASSERT_GT(s.samples, 30);
  // More than half must be named: with 40 samples, 21 passes (42 > 40) and 20 fails.
  EXPECT_GT(s.named * 2, s.samples);
}

}  // namespace
}  // namespace vesk::probe
