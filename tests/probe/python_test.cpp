/*
 * Tests the Python stack reader in three ways. Live CPython interpreters (pyenv releases and a
 * system one, each run both plainly and inside its own mount and PID namespaces) run a script with
 * a known stack; the reader reads it through a counting memory, and the test checks thread ids,
 * frame names and lines, and that a second read costs fewer reads and bytes than the first.
 * FakeTarget serves a made-up 3.13 runtime from a buffer, so that looping lists, oversized tables,
 * many threads and hostile names can be shown to end within the budget, and spoiled offset tables
 * can be shown to be refused. PyLineOf is checked against hand-made tables of both forms and
 * against the interpreter's own co_lines().
 */
#include "probe/python.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "probe/live_target.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::probe {
namespace {

// Its main thread spins in vesk_hot under 19 calls of vesk_deep; a second thread
// sleeps in vesk_idle. argv[1] is created once the main thread reaches vesk_hot.
const char* kScript = R"(import sys, threading, time

def vesk_hot(n):
    total = 0
    while True:
        for i in range(n):
            total += i * i

def vesk_idle():
    while True:
        time.sleep(0.05)

def vesk_deep(depth):
    if depth == 0:
        open(sys.argv[1], "w").close()
        vesk_hot(1000)
    vesk_deep(depth - 1)

threading.Thread(target=vesk_idle, daemon=True).start()
vesk_deep(18)
)";

// The interpreter of pyenv's release "3.x" (any patch level); "" when not installed.
std::string pyenvPython(const std::string& release) {
  // Only pyenv installs under this directory are searched; when the directory cannot be opened
  // there is no interpreter, which callers treat as a skip rather than a failure.
  const std::string root = "/root/.pyenv/versions";
  DIR* d = ::opendir(root.c_str());
  if (d == nullptr) return "";
  std::string found;
  // The prefix includes the dot, so release "3.1" never matches "3.10.4". If several patch levels
  // are installed, the entry readdir returns last wins, and that order is unspecified.
  while (dirent* e = ::readdir(d)) {
    if (std::strncmp(e->d_name, (release + ".").c_str(), release.size() + 1) == 0)
      found = root + "/" + e->d_name + "/bin/python" + release;
  }
  ::closedir(d);
  // When nothing matched, found is "" and access fails on it, so a missing or non-executable
  // interpreter both give "".
  return ::access(found.c_str(), X_OK) == 0 ? found : "";
}

// Polls for up to 200 × 50 ms, about ten seconds, before giving up.
bool waitForFile(const std::string& path) {
  for (int i = 0; i < 200; ++i) {
    if (::access(path.c_str(), F_OK) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The first child of pid (the process unshare forked into the new namespaces).
pid_t firstChild(pid_t pid) {
  const std::string id = std::to_string(pid);
  // This file lists the thread's children separated by spaces. If it is empty or unreadable, child
  // stays -1, which the caller's ASSERT_GT rejects.
  std::ifstream in("/proc/" + id + "/task/" + id + "/children");
  pid_t child = -1;
  in >> child;
  return child;
}

// Wraps another Memory and counts every call and every requested byte, failed reads included, so
// that cold and cached reads can be compared.
class CountingMemory final : public Memory {
 public:
  explicit CountingMemory(Memory& inner) : inner_(inner) {}
  bool read(uint64_t addr, void* out, size_t n) override {
    ++reads;
    bytes += n;
    return inner_.read(addr, out, n);
  }
  int64_t reads = 0;
  uint64_t bytes = 0;

 private:
  Memory& inner_;
};

// front() is the innermost frame, so this picks the thread currently executing func; threads with
// no frames are skipped, and nullptr means no thread matched.
const PyThreadStack* threadWith(const std::vector<PyThreadStack>& stacks, const std::string& func) {
  for (const PyThreadStack& s : stacks)
    if (!s.frames.empty() && s.frames.front().func == func) return &s;
  return nullptr;
}

struct Interpreter {
  // name labels the test instance; release is what reader->version() must report.
  std::string name, release, path;  // path "" for pyenv's release
};

struct LiveCase {
  Interpreter python;
  // True to run the interpreter under unshare, in new mount and PID namespaces.
  bool ownNamespaces;
};

class LivePython : public ::testing::TestWithParam<LiveCase> {};

TEST_P(LivePython, NamesTheHotFunctionAndTheCallersLines) {
  const LiveCase& c = GetParam();
  // An empty path means looking the release up under pyenv; a release that is not installed skips
  // the case.
  const std::string python = c.python.path.empty() ? pyenvPython(c.python.release) : c.python.path;
  if (python.empty()) GTEST_SKIP() << "no CPython " << c.python.release << " installed";
  vesk::testing::TempDir dir;
  const std::string script = dir.write("hot.py", kScript), ready = dir.file("ready");
  std::vector<std::string> argv = {python, script, ready};
  if (c.ownNamespaces)
    argv.insert(argv.begin(), {"unshare", "-mpf", "--mount-proc", "--kill-child"});
  vesk::testing::Child child(argv, dir.file("out"));
  // The script creates the ready file only once the main thread reaches vesk_hot at depth 0, so
  // the stack is fully built by then; the output file is shown if it never appears.
  ASSERT_TRUE(waitForFile(ready)) << vesk::testing::readAll(dir.file("out"));
  // Inside namespaces the interpreter is unshare's first child, not the process Child started.
  const pid_t pid = c.ownNamespaces ? firstChild(child.pid()) : child.pid();
  ASSERT_GT(pid, 0);

  testing::LiveMemory live(pid);
  CountingMemory mem(live);
  testing::LiveSymbols syms(pid);
  Result<PyReader> reader = PyReader::Open(mem, syms);
  ASSERT_TRUE(reader.ok()) << reader.error();
  EXPECT_EQ(reader->version(), c.python.release);

  // The target runs while it is read: a snapshot taken mid-change is read again.
  PyReader& r = reader.value();
  std::vector<PyThreadStack> stacks;
  int64_t coldReads = 0;
  uint64_t coldBytes = 0;
  // The target keeps running while it is read, so the read is retried up to five times until both
  // expected innermost functions show up. The cost of the first attempt alone is kept as the cold
  // cost, before anything is cached.
  for (int attempt = 0; attempt < 5; ++attempt) {
    const int64_t reads = mem.reads;
    const uint64_t bytes = mem.bytes;
    Result<std::vector<PyThreadStack>> got = r.read(PyReadBudget{});
    if (attempt == 0) {
      coldReads = mem.reads - reads;
      coldBytes = mem.bytes - bytes;
    }
    ASSERT_TRUE(got.ok()) << got.error();
    stacks = *got;
    if (threadWith(stacks, "vesk_hot") && threadWith(stacks, "vesk_idle")) break;
  }
  // Exactly the main thread and the daemon thread running vesk_idle.
  ASSERT_EQ(stacks.size(), 2u);
  const PyThreadStack* main = threadWith(stacks, "vesk_hot");
  const PyThreadStack* idle = threadWith(stacks, "vesk_idle");
  ASSERT_NE(main, nullptr);
  ASSERT_NE(idle, nullptr);
  // The reader reports ids as the target's namespace numbers them: inside its own PID namespace
  // the main thread is 1, otherwise its tid equals the pid.
  EXPECT_EQ(main->tid, c.ownNamespaces ? 1 : pid);  // as the target's own namespace counts
  EXPECT_GT(idle->tid, 0);
  EXPECT_NE(idle->tid, main->tid);

  const std::vector<PyFrame>& f = main->frames;
  ASSERT_EQ(f.size(), 21u);
  EXPECT_EQ(f[0].file, script);
  EXPECT_GE(f[0].line, 4);
  EXPECT_LE(f[0].line, 7);
  EXPECT_EQ(f[1].func, "vesk_deep");
  EXPECT_EQ(f[1].line, 16);
  for (size_t i = 2; i < 20; ++i) {
    EXPECT_EQ(f[i].func, "vesk_deep") << i;
    EXPECT_EQ(f[i].line, 17) << i;
  }
  EXPECT_EQ(f[20].func, "<module>");
  EXPECT_EQ(f[20].line, 20);
  EXPECT_EQ(idle->frames.front().line, 11);

  // Read again: names and line tables come from the cache.
  const int64_t reads = mem.reads;
  const uint64_t bytes = mem.bytes;
  // Same reader, so code names and line tables read the first time should be served from its
  // cache.
  Result<std::vector<PyThreadStack>> again = r.read(PyReadBudget{});
  ASSERT_TRUE(again.ok()) << again.error();
  const int64_t againReads = mem.reads - reads;
  const uint64_t againBytes = mem.bytes - bytes;
  // Prints the measured costs for information; the checks below compare them.
  std::printf(
      "[ cost     ] %s: 2 threads, 21 + %zu frames: first read %lld reads, %llu bytes; "
      "again %lld reads, %llu bytes\n",
      c.python.name.c_str(), idle->frames.size(), static_cast<long long>(coldReads),
      static_cast<unsigned long long>(coldBytes), static_cast<long long>(againReads),
      static_cast<unsigned long long>(againBytes));
  // Strictly fewer reads and bytes is the evidence that the cache was used.
  EXPECT_LT(againReads, coldReads);
  EXPECT_LT(againBytes, coldBytes);
}

std::vector<LiveCase> liveCases() {
  // Five interpreters, each run with and without namespaces, give ten test instances.
  const Interpreter pythons[] = {
      {"pyenv_3_10", "3.10", ""},
      {"pyenv_3_11", "3.11", ""},
      {"pyenv_3_12", "3.12", ""},
      {"pyenv_3_13", "3.13", ""},
      {"debian_3_11", "3.11", "/usr/bin/python3.11"},
  };
  std::vector<LiveCase> out;
  for (const Interpreter& p : pythons)
    for (bool ns : {false, true}) out.push_back({p, ns});
  return out;
}

INSTANTIATE_TEST_SUITE_P(Interpreters, LivePython, ::testing::ValuesIn(liveCases()),
                         [](const ::testing::TestParamInfo<LiveCase>& i) {
                           // For example "pyenv_3_12_own_namespaces".
                           return i.param.python.name +
                                  (i.param.ownNamespaces ? "_own_namespaces" : "");
                         });

TEST(PythonOpen, RefusesWhatItDoesNotKnow) {
  struct Case {
    // An empty release runs a shell instead, which has no _PyRuntime symbol.
    std::string release;  // pyenv's, or "" for a program that is no Python
    std::string error;
  } cases[] = {
      {"3.9", "CPython 3.9: not known to this reader"},
      {"3.8", "CPython 3.8 or older: not known to this reader"},
      {"3.6", "no _PyRuntime symbol"},
      {"", "no _PyRuntime symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.release);
    vesk::testing::TempDir dir;
    const std::string ready = dir.file("ready");
    std::vector<std::string> argv;
    if (c.release.empty()) {
      // sh passes the ready path as $0; touch signals readiness, and exec replaces the shell with
      // sleep.
      argv = {"sh", "-c", "touch \"$0\" && exec sleep 60", ready};
    } else {
      const std::string python = pyenvPython(c.release);
      // Releases that are not installed are skipped silently.
      if (python.empty()) continue;
      argv = {python, "-c", "import sys, time; open(sys.argv[1], 'w').close(); time.sleep(60)",
              ready};
    }
    vesk::testing::Child child(argv);
    ASSERT_TRUE(waitForFile(ready));
    testing::LiveMemory mem(child.pid());
    testing::LiveSymbols syms(child.pid());
    Result<PyReader> reader = PyReader::Open(mem, syms);
    ASSERT_FALSE(reader.ok());
    // The error only has to contain the expected text.
    EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
  }
}

// A made-up target: memory served from a buffer, laid out as CPython 3.13 says it
// is through the offsets table at the start of _PyRuntime.
class FakeTarget final : public Memory, public Symbols {
 public:
  // Addresses start above zero, so null and small pointers fall outside the buffer and their reads
  // fail.
  static constexpr uint64_t kBase = 0x10000;
  // Where the fields lie in the made-up structures.
  static constexpr uint64_t kInterpreters = 600;                                 // runtime
  static constexpr uint64_t kInterpNext = 0, kInterpThreads = 8;                 // interpreter
  static constexpr uint64_t kNext = 8, kInterp = 16, kFrame = 24, kTid = 32;     // thread
  static constexpr uint64_t kPrevious = 8, kCode = 0, kInstr = 56, kOwner = 70;  // frame
  static constexpr uint64_t kFirstLine = 68, kFile = 112, kName = 128, kLines = 136,
                            kInstructions = 192;  // code

  // Allocates the runtime and three 16-byte type objects, writes the leading marker and the
  // offsets table, then adds an interpreter whose thread list starts empty.
  FakeTarget() {
    runtime = alloc(1024);
    codeType = alloc(16);
    strType = alloc(16);
    bytesType = alloc(16);
    std::memcpy(at(runtime), "xdebugpy", 8);
    // Pairs of (offset in the runtime, 64-bit value). The value at 8 is the release (the reader
    // reports it as 3.13), and 0 at 16 marks a build with the GIL; both are spoiled in
    // RefusesTablesThatDoNotFit.
    const std::pair<size_t, uint64_t> table[] = {
        {8, 0x030D00F0},
        {16, 0},  // version
        {24, 1024},
        {40, kInterpreters},  // runtime
        {48, 64},
        {64, kInterpNext},
        {72, kInterpThreads},  // interp
        {152, 64},
        {168, kNext},
        {176, kInterp},  // thread
        {184, kFrame},
        {200, kTid},
        {224, 80},  // frame
        {232, kPrevious},
        {240, kCode},
        {248, kInstr},  //
        {264, kOwner},
        {272, 256},
        {280, kFile},  // code
        {296, kName},
        {304, kLines},
        {312, kFirstLine},  //
        {344, kInstructions},
        {352, 16},
        {360, 8},  // object
        {512, 40},
        {520, 16},
        {528, 32},  // bytes
        {536, 56},
        {544, 32},
        {552, 16},
        {560, 40},  // str
    };
    for (auto [offset, value] : table) put64(runtime + offset, value);
    interp = alloc(64);
    // interp was zero-filled by alloc, so its thread head is 0 until thread() is called.
    put64(runtime + kInterpreters, interp);
  }

  // A bump allocator that rounds up to 16 bytes: 45 bytes for a 4-character str become 48. resize
  // can move the buffer, so no pointer from at() may be held across an alloc.
  uint64_t alloc(size_t n) {
    const uint64_t addr = kBase + mem_.size();
    // resize zero-fills, so any field not written reads as 0 and strings end with a zero byte.
    mem_.resize(mem_.size() + (n + 15) / 16 * 16);
    return addr;
  }
  // No bounds check: callers pass only addresses returned by alloc.
  uint8_t* at(uint64_t addr) { return mem_.data() + (addr - kBase); }
  void put64(uint64_t addr, uint64_t v) { std::memcpy(at(addr), &v, 8); }

  // Type pointer at 8, length at 16, state at 32 and ASCII text at 40.
  uint64_t str(const std::string& s) {
    const uint64_t o = alloc(40 + s.size() + 1);
    put64(o + 8, strType);
    put64(o + 16, s.size());
    put64(o + 32, 1 << 2 | 1 << 5 | 1 << 6);  // kind 1, compact, ASCII
    std::memcpy(at(o + 40), s.data(), s.size());
    return o;
  }
  // Type pointer at 8, size at 16 and data at 32; a non-zero claimed size lets the object lie
  // about its length.
  uint64_t bytes(const std::string& b, uint64_t claimed = 0) {
    const uint64_t o = alloc(32 + b.size() + 1);
    put64(o + 8, bytesType);
    put64(o + 16, claimed != 0 ? claimed : b.size());
    std::memcpy(at(o + 32), b.data(), b.size());
    return o;
  }
  // A code object whose instructions all lie on its first line but one.
  uint64_t code(const std::string& name, int firstLine = 10, uint64_t lines = 0) {
    // The code object carries its own type pointer, name, file, line table and first line at the
    // offsets above.
    const uint64_t o = alloc(256);
    put64(o + 8, codeType);
    put64(o + kName, str(name));
    put64(o + kFile, str("/srv/" + name + ".py"));
    put64(o + kLines, lines != 0 ? lines : bytes(std::string("\xe8\x02", 2)));  // +1, 1 unit
    int32_t first = firstLine;
    std::memcpy(at(o + kFirstLine), &first, 4);
    return o;
  }
  // The owner byte lets a frame be marked as a shim owned by the C stack (3 in the frame-limit
  // case), and such frames are left out of stacks.
  uint64_t frame(uint64_t code, uint64_t previous, uint8_t owner = 0) {
    const uint64_t o = alloc(80);
    put64(o + kCode, code);
    put64(o + kPrevious, previous);
    // The instruction pointer is at the code object's first instruction, so the line is looked up
    // at address 0.
    put64(o + kInstr, code + kInstructions);
    *at(o + kOwner) = owner;
    return o;
  }
  // A thread listed first by the interpreter.
  uint64_t thread(uint64_t frame, int64_t tid) {
    // Each new thread is pushed onto the head of the interpreter's list, so the last one created
    // is listed first.
    const uint64_t o = alloc(64);
    put64(o + kInterp, interp);
    put64(o + kFrame, frame);
    put64(o + kTid, static_cast<uint64_t>(tid));
    uint64_t head;
    std::memcpy(&head, at(interp + kInterpThreads), 8);
    put64(o + kNext, head);
    put64(interp + kInterpThreads, o);
    return o;
  }

  // Every call is counted, failures included. The bounds test uses subtractions so that a huge
  // addr or n cannot overflow: a start past the end fails, then any read longer than what remains
  // fails.
  bool read(uint64_t addr, void* out, size_t n) override {
    ++reads;
    asked += n;
    largest = std::max(largest, n);
    if (addr < kBase || addr - kBase > mem_.size() || mem_.size() - (addr - kBase) < n)
      return false;
    std::memcpy(out, mem_.data() + (addr - kBase), n);
    return true;
  }
  // Only these four symbols are known; any other name is absent.
  std::optional<uint64_t> address(std::string_view name) override {
    if (name == "_PyRuntime") return runtime;
    if (name == "PyCode_Type") return codeType;
    if (name == "PyUnicode_Type") return strType;
    if (name == "PyBytes_Type") return bytesType;
    return std::nullopt;
  }

  // Public so that the case lambdas can build structures and inspect the counters.
  uint64_t runtime, codeType, strType, bytesType, interp;
  int64_t reads = 0;
  // asked is the total bytes requested, largest the biggest single request.
  uint64_t asked = 0;
  size_t largest = 0;

 private:
  std::vector<uint8_t> mem_;
};

// Function names from innermost to outermost.
std::vector<std::string> names(const PyThreadStack& s) {
  std::vector<std::string> out;
  for (const PyFrame& f : s.frames) out.push_back(f.func);
  return out;
}

TEST(PythonRead, MadeUpTargetsEndWithinTheBudget) {
  using Stacks = std::vector<PyThreadStack>;
  struct Case {
    const char* name;
    std::function<void(FakeTarget&)> build;
    PyReadBudget budget;
    std::function<void(const Stacks&, const FakeTarget&)> check;
  } cases[] = {
      {"a thread list that points at itself",
       [](FakeTarget& t) {
         // The thread's next pointer is set to itself; the reader must still report it once, not
         // loop.
         uint64_t th = t.thread(t.frame(t.code("run"), 0), 7);
         t.put64(th + FakeTarget::kNext, th);
       },
       {},
       [](const Stacks& s, const FakeTarget&) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].tid, 7);
         EXPECT_EQ(names(s[0]), (std::vector<std::string>{"run"}));
         EXPECT_EQ(s[0].frames[0].file, "/srv/run.py");
         EXPECT_EQ(s[0].frames[0].line, 11);
       }},
      {"a frame list that points at itself",
       [](FakeTarget& t) {
         // A frame whose previous frame is itself must end with the kCutFrame marker after one
         // real frame.
         uint64_t f = t.frame(t.code("spin"), 0);
         t.put64(f + FakeTarget::kPrevious, f);
         t.thread(f, 7);
       },
       {},
       [](const Stacks& s, const FakeTarget&) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(names(s[0]), (std::vector<std::string>{"spin", kCutFrame}));
       }},
      {"frames past the limit, shims owned by the C stack left out",
       [](FakeTarget& t) {
         uint64_t code = t.code("deep"), f = 0;
         // 40 frames alternating shim and real, with the last one created, a real frame,
         // innermost. With a limit of five frames, five "deep" frames and the marker remain.
         for (int i = 0; i < 40; ++i) f = t.frame(code, f, i % 2 == 0 ? 3 : 0);
         t.thread(f, 7);
       },
       {.maxFramesPerThread = 5},
       [](const Stacks& s, const FakeTarget&) {
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(names(s[0]),
                   (std::vector<std::string>{"deep", "deep", "deep", "deep", "deep", kCutFrame}));
       }},
      {"threads past the limit",
       [](FakeTarget& t) {
         uint64_t f = t.frame(t.code("work"), 0);
         // 300 threads share one frame, and maxThreads of 4 keeps exactly four.
         for (int i = 1; i <= 300; ++i) t.thread(f, i);
       },
       {.maxThreads = 4},
       [](const Stacks& s, const FakeTarget&) { EXPECT_EQ(s.size(), 4u); }},
      {"a line table that claims a terabyte",
       [](FakeTarget& t) { t.thread(t.frame(t.code("big", 42, t.bytes("", 1ull << 40)), 0), 7); },
       {},
       [](const Stacks& s, const FakeTarget& t) {
         // The line table is empty but claims 1 << 40 bytes. The reader must not request that
         // much, must keep every read under 4096 bytes, and falls back to the first line, 42.
         ASSERT_EQ(s.size(), 1u);
         EXPECT_EQ(s[0].frames[0].func, "big");
         EXPECT_EQ(s[0].frames[0].line, 42);
         EXPECT_LT(t.largest, 4096u);
       }},
      {"many long stacks against a small byte budget",
       [](FakeTarget& t) {
         // 50 threads of 100 frames, each frame with its own code object, cannot all fit in 64
         // KiB: fewer than 50 stacks come back, the last ends with the cut marker, and the bytes
         // requested stay within the budget.
         for (int th = 1; th <= 50; ++th) {
           uint64_t f = 0;
           for (int i = 0; i < 100; ++i) f = t.frame(t.code("f" + std::to_string(i)), f);
           t.thread(f, th);
         }
       },
       {.maxBytes = 64u << 10},
       [](const Stacks& s, const FakeTarget& t) {
         ASSERT_FALSE(s.empty());
         EXPECT_LT(s.size(), 50u);
         EXPECT_EQ(s.back().frames.back().func, kCutFrame);
         EXPECT_LE(t.asked, 64u << 10);
       }},
      {"names with control characters and names too long",
       [](FakeTarget& t) {
         // The 5000-character name is the outer frame; the inner one holds a newline and an
         // escape. Control bytes come back as \x escapes, and long names and files are cut to
         // kMaxPyName ending in "...".
         uint64_t f = t.frame(t.code(std::string(5000, 'n')), 0);
         t.thread(t.frame(t.code("evil\n\x1b[2Jname"), f), 7);
       },
       {},
       [](const Stacks& s, const FakeTarget&) {
         ASSERT_EQ(s.size(), 1u);
         ASSERT_EQ(s[0].frames.size(), 2u);
         EXPECT_EQ(s[0].frames[0].func, "evil\\x0a\\x1b[2Jname");
         EXPECT_LE(s[0].frames[1].func.size(), kMaxPyName);
         EXPECT_EQ(s[0].frames[1].func.substr(s[0].frames[1].func.size() - 3), "...");
         EXPECT_LE(s[0].frames[1].file.size(), kMaxPyName);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget t;
    c.build(t);
    Result<PyReader> reader = PyReader::Open(t, t);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader->version(), "3.13");
    // Reset after Open, so only the stack read is measured against the budget.
    t.asked = 0;
    Result<std::vector<PyThreadStack>> got = reader.value().read(c.budget);
    ASSERT_TRUE(got.ok()) << got.error();
    c.check(*got, t);
  }
}

// Each case spoils one part of a valid target, and Open must fail with a message containing the
// expected text.
TEST(PythonOpen, RefusesTablesThatDoNotFit) {
  struct Case {
    const char* name;
    std::function<void(FakeTarget&)> spoil;
    const char* error;
  } cases[] = {
      {"a later release", [](FakeTarget& t) { t.put64(t.runtime + 8, 0x030E00F0); },
       "CPython 3.14: not known to this reader"},
      {"a build without the GIL", [](FakeTarget& t) { t.put64(t.runtime + 16, 1); },
       "built without the GIL"},
      {"a field outside its structure", [](FakeTarget& t) { t.put64(t.runtime + 200, 70); },
       "a field outside its structure"},
      {"a thread of another interpreter",
       [](FakeTarget& t) { t.put64(t.thread(0, 7) + FakeTarget::kInterp, t.runtime); },
       "does not name the interpreter"},
      {"no thread id", [](FakeTarget& t) { t.thread(0, 0); }, "no thread has a native thread id"},
      {"a code object of another type",
       [](FakeTarget& t) {
         uint64_t code = t.code("x");
         // The code object's type pointer is swapped for the str type.
         t.put64(code + 8, t.strType);
         t.thread(t.frame(code, 0), 7);
       },
       "not of type PyCode_Type"},
      {"no interpreter", [](FakeTarget& t) { t.put64(t.runtime + FakeTarget::kInterpreters, 0); },
       "no interpreter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTarget t;
    c.spoil(t);
    Result<PyReader> reader = PyReader::Open(t, t);
    ASSERT_FALSE(reader.ok());
    EXPECT_NE(reader.error().find(c.error), std::string::npos) << reader.error();
  }
}

TEST(PythonLines, BothTableForms) {
  // 3.10: (byte delta, line delta) pairs, -128 for no line.
  const std::string pairs("\x04\x00\x06\x01\x02\x80\x04\x03", 8);
  // 3.11+: +1 over 2 units without columns; +2 over 1 unit on one line; none over 1
  // unit; -1 over 1 unit in the long form.
  const std::string locations("\xe9\x02\xe0\x01\x02\xf8\xf0\x03\x00\x01\x01", 11);
  // Arguments passed to PyLineOf; addr is a byte offset into the instructions and line is the
  // expected result, where 0 means no line.
  struct Case {
    const std::string* table;
    bool locationTable;
    int64_t addr;
    int line;
  } cases[] = {
      {&pairs, false, 0, 20},    {&pairs, false, 3, 20},    {&pairs, false, 4, 21},
      {&pairs, false, 9, 21},    {&pairs, false, 10, 0},    {&pairs, false, 12, 24},
      {&pairs, false, 16, 0},    {&locations, true, 0, 21}, {&locations, true, 3, 21},
      {&locations, true, 4, 23}, {&locations, true, 6, 0},  {&locations, true, 8, 22},
      {&locations, true, 10, 0}, {&locations, true, -2, 0},
  };
  // The first line is 20 in every case. Pairs give 20 at 0 and 3, 21 at 4 and 9, none at 10, 24 at
  // 12, and 0 at 16, past the end. Locations give 21 at 0 and 3, 23 at 4, none at 6, 22 at 8, and
  // 0 both past the end and at -2.
  for (const Case& c : cases)
    EXPECT_EQ(PyLineOf(*c.table, c.locationTable, 20, c.addr), c.line)
        << (c.locationTable ? "locations" : "pairs") << " at " << c.addr;
}

// Each code object of a few standard modules as "<first line> <table in hex>
// <offset>:<line> ...", the lines by the interpreter's own co_lines().
const char* kLineDump = R"(import importlib, types
def codes(co):
    yield co
    for c in co.co_consts:
        if isinstance(c, types.CodeType):
            yield from codes(c)
for name in ("threading", "json.decoder", "collections"):
    m = importlib.import_module(name)
    for co in codes(m.__loader__.get_code(name)):
        line = {}
        for start, end, ln in co.co_lines():
            for off in range(start, end, 2):
                line[off] = ln or 0
        print(co.co_firstlineno, co.co_linetable.hex(),
              " ".join(f"{o}:{line.get(o, 0)}" for o in range(0, len(co.co_code), 2)))
)";

// Runs kLineDump under each installed release and compares PyLineOf with the interpreter's line
// for every instruction offset of every code object.
TEST(PythonLines, AgreeWithTheInterpreter) {
  for (const std::string release : {"3.10", "3.11", "3.12", "3.13"}) {
    SCOPED_TRACE(release);
    const std::string python = pyenvPython(release);
    // Releases that are not installed are skipped.
    if (python.empty()) continue;
    vesk::testing::RunOutcome dump = vesk::testing::runToEnd({python, "-c", kLineDump});
    ASSERT_EQ(dump.status, 0) << dump.output;
    std::istringstream lines(dump.output);
    int codes = 0, wrong = 0;
    for (std::string text; std::getline(lines, text); ++codes) {
      std::istringstream in(text);
      int first = 0;
      std::string hex, table, pair;
      in >> first >> hex;
      // Two hex digits per byte turn the printed co_linetable back into bytes.
      for (size_t i = 0; i + 1 < hex.size(); i += 2)
        table += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      while (in >> pair) {
        const size_t colon = pair.find(':');
        const int64_t offset = std::stoll(pair.substr(0, colon));
        const int want = std::stoi(pair.substr(colon + 1));
        // Releases 3.11 and later use the location-table form; 3.10 uses pairs.
        const int got = PyLineOf(table, release != "3.10", first, offset);
        // Only the first five mismatches of a release are reported, to keep the output short; any
        // mismatch still fails the test.
        if (got != want && ++wrong <= 5)
          ADD_FAILURE() << text.substr(0, 80) << ": at " << offset << " " << got << " not " << want;
      }
    }
    // More than 100 code objects guards against an empty or cut-off dump passing with nothing
    // compared.
    EXPECT_GT(codes, 100);
  }
}

}  // namespace
}  // namespace vesk::probe
