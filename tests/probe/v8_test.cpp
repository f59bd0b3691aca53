#include "probe/v8.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "probe/live_target.h"
#include "support/temp_dir.h"

namespace vesk::probe {
namespace {

using testing::LiveMemory;
using testing::LiveSymbols;

constexpr const char* kScript =
    "function fibonacciSlow(n) { return n < 2 ? n : fibonacciSlow(n - 1) + fibonacciSlow(n - 2); "
    "}\n"
    "require('fs').writeSync(1, 'ready\\n');\n"
    "for (;;) fibonacciSlow(25);\n";

// node running kScript from a temp dir; killed and reaped on destruction.
class SpinningNode {
 public:
  explicit SpinningNode(std::vector<std::string> flags) {
    script_ = dir_.write("app.js", kScript);
    int out[2];
    if (::pipe(out) != 0) return;
    std::vector<std::string> args = {"node"};
    args.insert(args.end(), flags.begin(), flags.end());
    args.push_back(script_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("node", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    pollfd p{out[0], POLLIN, 0};
    char buf[16] = {};
    ready_ = pid_ > 0 && ::poll(&p, 1, 30'000) == 1 && ::read(out[0], buf, sizeof buf) > 0 &&
             std::string(buf).rfind("ready", 0) == 0;
    ::close(out[0]);
  }
  ~SpinningNode() {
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
  vesk::testing::TempDir dir_;
  std::string script_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

// Memory that answers nothing: the walk then has only the stack and the perf map.
class NoMemory final : public Memory {
 public:
  bool read(uint64_t, void*, size_t) override { return false; }
};

struct Sampled {
  int samples = 0, named = 0;
  V8Reader::WalkCost worst;
  std::vector<std::string> example;
};

// Stops node's main thread `count` times and counts the walks that hold a frame
// "fibonacciSlow  <script>:1".
Sampled sample(const SpinningNode& node, V8Reader& reader, Memory& heap, const PerfMap* perfMap,
               int count) {
  LiveSymbols syms(node.pid());
  auto native = [&syms](uint64_t pc) { return syms.nameOf(pc); };
  const std::string want = "fibonacciSlow  " + node.script() + ":1";
  Sampled s;
  for (int i = 0; i < count; ++i) {
    ::usleep(10'000);
    std::optional<testing::ThreadSnapshot> snap = testing::snapshotThread(node.pid());
    if (!snap) continue;
    ++s.samples;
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
    if (reader.lastWalk().reads > s.worst.reads) s.worst = reader.lastWalk();
  }
  return s;
}

void report(const char* what, const Sampled& s) {
  std::ostringstream out;
  out << what << ": " << s.named << " of " << s.samples << " samples named; dearest walk "
      << s.worst.reads << " reads, " << s.worst.bytes << " bytes; e.g.";
  for (size_t i = 0; i < s.example.size() && i < 6; ++i) out << " | " << s.example[i];
  std::printf("%s\n", out.str().c_str());
}

TEST(V8ReaderLive, NamesTheSpinningFunctionFromTheHeap) {
  SpinningNode node({});
  ASSERT_TRUE(node.ready());
  LiveMemory mem(node.pid());
  LiveSymbols syms(node.pid());
  Result<V8Reader> reader = V8Reader::Open(mem, syms);
  ASSERT_TRUE(reader.ok()) << reader.error();
  Sampled s = sample(node, reader.value(), mem, nullptr, 40);
  report("heap", s);
  ASSERT_GT(s.samples, 30);
  EXPECT_GT(s.named * 10, s.samples * 8);
}

TEST(V8ReaderLive, PerfMapNamesJitCodeWithoutTheHeap) {
  SpinningNode node({"--perf-basic-prof-only-functions"});
  ASSERT_TRUE(node.ready());
  ::usleep(500'000);  // lets the hot function reach optimized code
  std::ifstream in("/tmp/perf-" + std::to_string(node.pid()) + ".map");
  std::stringstream text;
  text << in.rdbuf();
  PerfMap map = PerfMap::Parse(text.str());
  EXPECT_NE(text.str().find("fibonacciSlow"), std::string::npos);
  LiveMemory mem(node.pid());
  LiveSymbols syms(node.pid());
  Result<V8Reader> reader = V8Reader::Open(mem, syms);
  ASSERT_TRUE(reader.ok()) << reader.error();
  NoMemory none;
  Sampled s = sample(node, reader.value(), none, &map, 40);
  report("perf map", s);
  ASSERT_GT(s.samples, 30);
  EXPECT_GT(s.named * 2, s.samples);
}

}  // namespace
}  // namespace vesk::probe
