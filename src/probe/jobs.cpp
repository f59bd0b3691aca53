/*
 * Runs one profiling job inside the probe and returns its findings over the socket it was started
 * with. RunProbeJob first collects the target's memory descriptor, its module files and a setup
 * message, then dispatches to a job: native or node stack sampling, a Python dump or Python
 * sampling, Java thread dumps, or a sandbox check. Each job talks to the tracer through Tracer,
 * which pairs requests with answers and queues sampling rounds that arrive early. TargetMemory
 * serves reads of the target's memory under a byte budget, and Folded aggregates stacks into
 * bounded folded text. The job's fields go back in one result frame.
 */
#include "probe/jobs.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "probe/jvm_parse.h"
#include "probe/perf_map.h"
#include "probe/python.h"
#include "probe/unwind.h"
#include "probe/v8.h"
#include "probewire/protocol.h"

namespace vesk::probe {

namespace pw = probewire;

namespace {

using Clock = std::chrono::steady_clock;

// Distinct stacks kept by Folded; a new stack past this count, or past kMaxFoldedBytes of key
// text, is counted under "[more]".
constexpr size_t kMaxFoldedStacks = 50000;
// Cap on the perf map text read from the tracer's descriptor; a longer map is parsed only up to
// this many bytes.
constexpr size_t kMaxPerfMapBytes = 64u << 20;
constexpr size_t kMaxFoldedBytes = 16u << 20;

// Stacks counted by their folded text, bounded like the daemon's reader of it.
class Folded {
 public:
  // Joins the names root first with ';'. Inside a name, ';' becomes ':' and CR or LF become a
  // space, so each stack stays one "stack count" line of text(). Example: {"main", "a;b"} gives
  // the key "main;a:b".
  void add(const std::vector<std::string>& rootFirst) {
    std::string key;
    for (const std::string& name : rootFirst) {
      if (!key.empty()) key += ';';
      for (char c : name) key += c == ';' ? ':' : (c == '\n' || c == '\r') ? ' ' : c;
    }
    // Only when every name is empty; such a stack is not counted at all.
    if (key.empty()) return;
    auto it = stacks_.find(key);
    // Stacks already held are still counted after a bound is reached. "[more]" itself adds nothing
    // to bytes_ and may take the map one entry past kMaxFoldedStacks.
    if (it == stacks_.end() &&
        (stacks_.size() >= kMaxFoldedStacks || bytes_ + key.size() > kMaxFoldedBytes))
      it = stacks_.try_emplace("[more]", 0).first;
    // Reached only for a new key within both bounds.
    if (it == stacks_.end()) {
      bytes_ += key.size();
      it = stacks_.emplace(std::move(key), 0).first;
    }
    ++it->second;
  }
  std::string text() const {
    std::string out;
    // std::map yields lines sorted by stack text, each as "a;b;c 12".
    for (const auto& [stack, count] : stacks_) out += stack + " " + std::to_string(count) + "\n";
    return out;
  }
  bool empty() const { return stacks_.empty(); }

 private:
  std::map<std::string, int64_t> stacks_;
  size_t bytes_ = 0;
};

// Sleeps until the steady-clock time t and returns at once when t has passed. When nanosleep is
// interrupted it writes the remaining time back into ts, so the loop sleeps only the rest.
void sleepUntil(Clock::time_point t) {
  const auto d = t - Clock::now();
  if (d <= Clock::duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

// Formats one double with a printf format of one conversion; output longer than the buffer is cut.
std::string fmt(double v, const char* f) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, v);
  return buf;
}

// Reads until end of file, an error or max bytes, retrying EINTR. What was read is returned either
// way, so a longer file is silently truncated at max.
std::string readBounded(int fd, size_t max) {
  std::string text;
  char buf[65536];
  while (text.size() < max) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// Requests answered by the tracer. Sampling rounds arrive on the tracer's schedule
// once asked for, also while another answer is awaited: they queue here.
class Tracer {
 public:
  // memory: the target's memory for reading, or -1 (owned).
  Tracer(int sock, int memory) : sock_(sock), memory_(memory) {}
  // Only the memory descriptor is owned; the socket stays with the caller.
  ~Tracer() {
    if (memory_ >= 0) ::close(memory_);
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  int memory() const { return memory_; }

  // One request; the tracer then sends kSample frames on its own schedule until one marked last.
  Status startSampling() { return pw::sendFrame(sock_, pw::Type::kSample, ""); }

  // Serves queued rounds first (see next), then waits for the next kSample frame.
  Result<pw::SampleReply> nextRound() {
    Result<pw::Frame> f = next(pw::Type::kSample);
    if (!f.ok()) return Result<pw::SampleReply>::Fail(f.error());
    return pw::decodeSampleReply(f->payload);
  }

  // Both steps at once, for callers that have nothing to do meanwhile.
  Result<std::vector<pw::TaskState>> taskStates() {
    if (Status st = askTaskStates(); !st.ok())
      return Result<std::vector<pw::TaskState>>::Fail(st.error());
    return taskStatesAnswer();
  }
  // The same in two steps, so that the tracer answers while the probe works on.
  Status askTaskStates() { return pw::sendFrame(sock_, pw::Type::kTaskStates, ""); }
  // Any descriptors sent with the answer are closed, as none is used.
  Result<std::vector<pw::TaskState>> taskStatesAnswer() {
    Result<pw::Frame> f = next(pw::Type::kTaskStates);
    if (!f.ok()) return Result<std::vector<pw::TaskState>>::Fail(f.error());
    closeAll(f->fds);
    return pw::decodeTaskStates(f->payload);
  }

  // A JVM's reply to one command, raw; or why there is none.
  Result<std::string> jvm(const std::string& command) {
    pw::Writer w;
    w.str(command);
    if (Status st = pw::sendFrame(sock_, pw::Type::kJvmCommand, w.bytes()); !st.ok())
      return Result<std::string>::Fail(st.error());
    Result<pw::Frame> f = next(pw::Type::kJvmCommand);
    if (!f.ok()) return Result<std::string>::Fail(f.error());
    closeAll(f->fds);
    pw::Reader r(f->payload);
    // The payload is a flag followed by one string: the reply text when the flag is nonzero, the
    // reason otherwise. done() rejects a payload with bytes left over.
    const bool ok = r.u64() != 0;
    std::string text(r.str());
    if (!r.done()) return Result<std::string>::Fail("damaged answer");
    if (!ok) return Result<std::string>::Fail(text);
    return text;
  }

  // Thread id to CPU value; empty on any failure. At most 65536 pairs are read, and reading stops
  // when the payload runs out. A repeated id keeps its last value.
  std::map<int64_t, int64_t> jvmThreadCpu() {
    std::map<int64_t, int64_t> out;
    if (!pw::sendFrame(sock_, pw::Type::kJvmThreadCpu, "").ok()) return out;
    Result<pw::Frame> f = next(pw::Type::kJvmThreadCpu);
    if (!f.ok()) return out;
    closeAll(f->fds);
    pw::Reader r(f->payload);
    const uint64_t n = r.u64();
    for (uint64_t i = 0; i < n && i < 65536 && r.ok(); ++i) {
      const int64_t tid = r.i64();
      out[tid] = r.i64();
    }
    return out;
  }

  // The bytes of the JVM's hsperfdata file, or why there are none.
  Result<std::string> hsperfdata() {
    if (Status st = pw::sendFrame(sock_, pw::Type::kHsperfdata, ""); !st.ok())
      return Result<std::string>::Fail(st.error());
    Result<pw::Frame> f = next(pw::Type::kHsperfdata);
    if (!f.ok()) return Result<std::string>::Fail(f.error());
    // Without exactly one descriptor, the payload is taken as the reason, cut to 512 bytes.
    if (f->fds.size() != 1) {
      closeAll(f->fds);
      return Result<std::string>::Fail(f->payload.substr(0, 512));
    }
    // Reads at most 8 MiB of the counters file.
    std::string bytes = readBounded(f->fds[0], 8u << 20);
    closeAll(f->fds);
    return bytes;
  }

  // The target's perf map, parsed; empty when it has none.
  PerfMap perfMap() {
    // Any failure gives an empty map; sampling then names JIT frames only by other means.
    if (!pw::sendFrame(sock_, pw::Type::kPerfMap, "").ok()) return {};
    Result<pw::Frame> f = next(pw::Type::kPerfMap);
    if (!f.ok() || f->fds.size() != 1) {
      if (f.ok()) closeAll(f->fds);
      return {};
    }
    std::string text = readBounded(f->fds[0], kMaxPerfMapBytes);
    closeAll(f->fds);
    return PerfMap::Parse(text);
  }

  // A descriptor for the file of this build id, owned by the caller from here on, or -1. Only an
  // answer with payload "1" and exactly one descriptor counts.
  int debugFile(const std::string& buildId) {
    pw::Writer w;
    w.str(buildId);
    if (!pw::sendFrame(sock_, pw::Type::kDebugFile, w.bytes()).ok()) return -1;
    Result<pw::Frame> f = next(pw::Type::kDebugFile);
    if (!f.ok()) return -1;
    if (f->fds.size() != 1 || f->payload != "1") {
      closeAll(f->fds);
      return -1;
    }
    return f->fds[0];
  }

 private:
  static void closeAll(const std::vector<int>& fds) {
    for (int fd : fds) ::close(fd);
  }

  // The next frame of type; rounds that come first are kept for nextRound.
  Result<pw::Frame> next(pw::Type type) {
    // Rounds that arrived while another answer was awaited are handed out in arrival order.
    if (type == pw::Type::kSample && !rounds_.empty()) {
      pw::Frame f = std::move(rounds_.front());
      rounds_.pop_front();
      return f;
    }
    // Frames of other types in between must be sampling rounds. Up to 1024 of them are queued with
    // their descriptors closed and only type and payload kept. Past that, or for any other type,
    // the exchange fails. A receive error is returned as it is.
    for (;;) {
      Result<pw::Frame> f = pw::recvFrame(sock_);
      if (!f.ok() || f->type == type) return f;
      if (f->type == pw::Type::kSample && rounds_.size() < 1024) {
        closeAll(f->fds);
        pw::Frame round;
        round.type = f->type;
        round.payload = f->payload;
        rounds_.push_back(std::move(round));
        continue;
      }
      closeAll(f->fds);
      return Result<pw::Frame>::Fail("unexpected answer from the tracer");
    }
  }

  int sock_;
  int memory_;
  std::deque<pw::Frame> rounds_;
};

// The target's memory, read through the descriptor the tracer opened, within a
// budget per read and per job. Within one snapshot (until clear()), small reads
// are served from aligned blocks fetched once: an interpreter's frames and code
// objects lie close together.
class TargetMemory final : public Memory {
 public:
  // With fd -1 every read fails.
  explicit TargetMemory(int fd) : fd_(fd) {}
  bool read(uint64_t addr, void* out, size_t n) override {
    if (n == 0) return true;
    // Reads larger than one block, or whose end wraps around, go straight to the target and are
    // not cached.
    if (n > kBlock || addr + n < addr) return readTarget(addr, out, n);
    // Block-aligned range covered by the read. Example: addr 0x1f0 and n 32 give blocks 0x100 and
    // 0x200, and 16 bytes are copied from each.
    const uint64_t first = addr & ~(kBlock - 1), last = (addr + n - 1) & ~(kBlock - 1);
    auto* dst = static_cast<uint8_t*>(out);
    for (uint64_t b = first; b <= last; b += kBlock) {
      const std::string* block = fetch(b);
      // A block that cannot be read whole is cached as missing, so later reads in it go straight
      // to the exact range, which may still succeed.
      if (block == nullptr) return readTarget(addr, out, n);  // at the edge of a mapping
      const uint64_t from = std::max(addr, b), to = std::min(addr + n, b + kBlock);
      std::memcpy(dst + (from - addr), block->data() + (from - b), to - from);
    }
    return true;
  }
  // Drops every cached block, failed ones included. readBytes_ is kept, so the budget spans the
  // whole job.
  void clear() { blocks_.clear(); }

 private:
  static constexpr uint64_t kBlock = 256;
  static constexpr size_t kMaxBlocks = 4096;
  // Largest single pread; larger requests fail.
  static constexpr size_t kMaxReadBytes = 1u << 20;
  // Total bytes this object may read from the target, counted per read attempt.
  static constexpr uint64_t kBudgetBytes = 256u << 20;

  // The budget is charged before reading, so a failed read also uses it up. Short reads are
  // continued; end of file or an error fails the whole read.
  bool readTarget(uint64_t addr, void* out, size_t n) {
    // pread takes a signed offset: the upper half of the address space is the kernel's.
    if (fd_ < 0 || n > kMaxReadBytes || addr > static_cast<uint64_t>(INT64_MAX) - n ||
        readBytes_ + n > kBudgetBytes)
      return false;
    readBytes_ += n;
    auto* dst = static_cast<uint8_t*>(out);
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(addr + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }

  // Returns the cached block, nullptr for a block cached as unreadable, or fetches it. At 4096
  // blocks (1 MiB) the whole cache is dropped rather than one block evicted.
  const std::string* fetch(uint64_t b) {
    auto it = blocks_.find(b);
    if (it != blocks_.end()) return it->second ? &*it->second : nullptr;
    if (blocks_.size() >= kMaxBlocks) blocks_.clear();
    std::string bytes(kBlock, '\0');
    std::optional<std::string> got;
    if (readTarget(b, bytes.data(), kBlock)) got = std::move(bytes);
    return (blocks_[b] = std::move(got)) ? &*blocks_[b] : nullptr;
  }

  int fd_;
  uint64_t readBytes_ = 0;
  std::unordered_map<uint64_t, std::optional<std::string>> blocks_;
};

// Stack samples of native code, named from symbols, DWARF and a JIT's perf map; for
// node, the JavaScript frames read from the heap with V8's own metadata.
pw::Fields nativeJob(Tracer& tracer, const pw::SetupMsg& job, std::vector<Module> modules) {
  pw::Fields out;
  // The unwinder asks the tracer for a module's debug file by build id when it needs one.
  Result<std::unique_ptr<Unwinder>> u = Unwinder::Create(
      job.pid, std::move(modules), [&](const std::string& id) { return tracer.debugFile(id); });
  if (!u.ok()) return {{"error", u.error()}};
  Unwinder& unwinder = **u;
  // Read once at the start, so code compiled later in the job is not named from it.
  const PerfMap perfMap = tracer.perfMap();
  TargetMemory heap(tracer.memory());
  std::optional<V8Reader> v8;
  std::string v8Note;
  if (job.job == "node") {
    // On failure node is still sampled natively; its JIT frames are all named kJitFrame and v8Note
    // says why.
    Result<V8Reader> r = V8Reader::Open(heap, unwinder);
    if (r.ok()) {
      v8.emplace(r.value());
    } else {
      v8Note =
          "V8 metadata: " + r.error() + "; JavaScript frames read as " + std::string(kJitFrame);
    }
  }
  // A frame outside every module is JIT code: the perf map names it if it can.
  auto nameOf = [&](uint64_t pc) -> std::vector<std::string> {
    const std::vector<std::string>& names = unwinder.names(pc);
    // A lone "[unknown]" means no module names pc. The perf map is tried next, then node's
    // placeholder; otherwise "[unknown]" stays.
    if (names.size() == 1 && names[0] == "[unknown]") {
      if (const std::string* n = perfMap.find(pc)) return {*n};
      if (job.job == "node") return {std::string(kJitFrame)};
    }
    return names;
  };
  // Clamped to 1..1000 and only reported; the tracer sets the rounds' pace.
  const int hz = static_cast<int>(std::clamp<int64_t>(job.hz, 1, 1000));
  const Clock::time_point start = Clock::now();
  Folded folded;
  int64_t rounds = 0, samples = 0, failures = 0, idle = 0;
  double totalStop = 0, maxStop = 0;
  std::set<int64_t> threads;
  std::string note, lastError;
  int failedRounds = 0;
  if (Status st = tracer.startSampling(); !st.ok()) return {{"error", "tracer: " + st.error()}};
  // Ends after the round marked last, or early on a receive error, exit or exec of the target.
  for (bool last = false; !last;) {
    Result<pw::SampleReply> r = tracer.nextRound();
    if (!r.ok()) {
      note = "tracer: " + r.error();
      break;
    }
    last = r->last;
    if (r->state == pw::TargetState::kExited) {
      note = "target exited";
      break;
    }
    if (r->state == pw::TargetState::kExecuted) {
      note = "target executed another program";
      break;
    }
    ++rounds;
    idle += r->idle;
    failures += r->failures;
    if (!r->lastError.empty()) lastError = r->lastError;
    int ok = 0;
    for (const pw::ThreadSample& s : r->samples) {
      threads.insert(s.tid);
      totalStop += s.stopMs;
      maxStop = std::max(maxStop, s.stopMs);
      // Clamped to 1..1024 frames per stack.
      const int maxFrames = static_cast<int>(std::clamp<int64_t>(job.maxFrames, 1, 1024));
      std::vector<std::string> rootFirst;
      // The V8 walk needs at least 20 register words; with fewer, the native unwinder is used.
      if (v8 && s.regs.size() >= 20) {
        // user_regs_struct: rbp is word 4, rip 16, rsp 19.
        const StackCopy stack{
            s.stackBase, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.stack.data()),
                                                  s.stack.size())};
        // Only the block cache is dropped; the byte budget still counts.
        heap.clear();  // the heap has moved on since the last sample
        std::vector<std::string> frames = v8->frames(
            Registers{s.regs[16], s.regs[19], s.regs[4]}, stack, heap,
            [&](uint64_t pc) {
              // "" for code without a symbol, which the walk then checks for JavaScript.
              const std::vector<std::string>& n = unwinder.names(pc);
              // Bracketed placeholders such as "[unknown]" count as no symbol too.
              if (n.empty() || (n.back().front() == '[' && n.back().back() == ']'))
                return std::string();
              return n.back();
            },
            perfMap.entries() > 0 ? &perfMap : nullptr, maxFrames);
        // The walk's frames are reversed so the root comes first.
        rootFirst.assign(frames.rbegin(), frames.rend());
        // A stack that reached the limit may have been cut. "[cut]" becomes its root, so such
        // stacks group together.
        if (static_cast<int>(frames.size()) >= maxFrames)
          rootFirst.insert(rootFirst.begin(), "[cut]");
      } else {
        // Each pc may give several names (inlined calls); both pcs and names are reversed so the
        // outermost comes first.
        std::vector<uint64_t> pcs = unwinder.unwind(s, maxFrames);
        for (auto it = pcs.rbegin(); it != pcs.rend(); ++it) {
          std::vector<std::string> names = nameOf(*it);
          for (auto n = names.rbegin(); n != names.rend(); ++n) rootFirst.push_back(*n);
        }
        if (static_cast<int>(pcs.size()) >= maxFrames) rootFirst.insert(rootFirst.begin(), "[cut]");
      }
      // An empty stack counts as a failure and takes the unwinder's last error.
      if (rootFirst.empty()) {
        ++failures;
        lastError = unwinder.lastError();
        continue;
      }
      folded.add(rootFirst);
      ++samples;
      ++ok;
    }
    // Counts consecutive rounds in which some thread was tried but none unwound. A round with a
    // success, or with nothing tried, resets it to 0; ten in a row stop the job.
    failedRounds = ok == 0 && (r->failures > 0 || !r->samples.empty()) ? failedRounds + 1 : 0;
    if (failedRounds >= 10) {
      note = "no thread could be unwound in 10 rounds (traced by another process?): " + lastError;
      break;
    }
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // With no sample and no other note, the last error becomes the note.
  if (samples == 0 && note.empty() && !lastError.empty()) note = lastError;
  out.emplace_back("folded", folded.text());
  out.emplace_back("rounds", std::to_string(rounds));
  out.emplace_back("samples", std::to_string(samples));
  out.emplace_back("failures", std::to_string(failures));
  out.emplace_back("idle", std::to_string(idle));
  out.emplace_back("threads", std::to_string(threads.size()));
  out.emplace_back("total_stop_ms", fmt(totalStop, "%.3f"));
  out.emplace_back("max_stop_ms", fmt(maxStop, "%.3f"));
  out.emplace_back("elapsed_sec", fmt(elapsed, "%.3f"));
  out.emplace_back("hz", std::to_string(hz));
  // Notes are cut to 1024 bytes.
  out.emplace_back("note", note.substr(0, 1024));
  if (!v8Note.empty()) out.emplace_back("v8", v8Note.substr(0, 1024));
  return out;
}

// Thread states by the id the interpreter knows a thread by (its own namespace's).
struct Threads {
  std::map<int64_t, pw::TaskState> byNsTid;
  const pw::TaskState* find(int64_t nsTid) const {
    auto it = byNsTid.find(nsTid);
    return it == byNsTid.end() ? nullptr : &it->second;
  }
};

// A failed request gives an empty set; a repeated nsTid keeps its last state.
Threads byNsTid(const Result<std::vector<pw::TaskState>>& states) {
  Threads out;
  if (states.ok())
    for (const pw::TaskState& t : *states) out.byNsTid[t.nsTid] = t;
  return out;
}

// Example: "run (app.py:12)".
std::string pyFrameText(const PyFrame& f) {
  return f.func + " (" + f.file + ":" + std::to_string(f.line) + ")";
}

// The interpreter's threads once, in the usual dump layout.
pw::Fields pythonDump(Tracer& tracer, const pw::SetupMsg& job, std::vector<Module> modules) {
  // No debug files are asked for here.
  Result<std::unique_ptr<Unwinder>> u = Unwinder::Create(job.pid, std::move(modules), nullptr);
  if (!u.ok()) return {{"error", u.error()}};
  TargetMemory mem(tracer.memory());
  Result<PyReader> reader = PyReader::Open(mem, **u);
  if (!reader.ok()) return {{"error", reader.error()}};
  Result<std::vector<PyThreadStack>> stacks = reader.value().read(PyReadBudget{});
  if (!stacks.ok()) return {{"error", stacks.error()}};
  // A thread is shown by its host id when its state is known, otherwise by the interpreter's id;
  // only state 'R' is shown as "(active)".
  const Threads threads = byNsTid(tracer.taskStates());
  std::string text;
  for (const PyThreadStack& t : *stacks) {
    const pw::TaskState* ts = threads.find(t.tid);
    text += "Thread " + std::to_string(ts != nullptr ? ts->tid : t.tid) +
            (ts != nullptr && ts->state == 'R' ? " (active)\n" : " (idle)\n");
    for (const PyFrame& f : t.frames) text += "    " + pyFrameText(f) + "\n";
    text += "\n";
    // Stops once the text passes 4 MiB; the thread that crossed it is kept whole.
    if (text.size() > (4u << 20)) break;
  }
  return {{"version", reader->version()}, {"dump", text}};
}

// The running threads' stacks at the job's rate for its time.
pw::Fields pythonSamples(Tracer& tracer, const pw::SetupMsg& job, std::vector<Module> modules) {
  Result<std::unique_ptr<Unwinder>> u = Unwinder::Create(job.pid, std::move(modules), nullptr);
  if (!u.ok()) return {{"error", u.error()}};
  TargetMemory mem(tracer.memory());
  Result<PyReader> reader = PyReader::Open(mem, **u);
  if (!reader.ok()) return {{"error", reader.error()}};
  // One read every 1/hz seconds; 100 Hz gives 10 ms.
  const int hz = static_cast<int>(std::clamp<int64_t>(job.hz, 1, 1000));
  const auto period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / hz));
  const Clock::time_point start = Clock::now();
  // Clamped to 0..3600 s; 0 gives no read, and the job reports that no thread was running.
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(
                  std::chrono::duration<double>(std::clamp(job.seconds, 0.0, 3600.0)));
  Folded folded;
  std::string lastError;
  int64_t reads = 0;
  PyReadBudget budget;
  // One read may take at most 0.5 s, less when the default budget is lower.
  budget.maxSeconds = std::min(budget.maxSeconds, 0.5);
  // Reads are due at start plus whole periods, so a late read does not shift the later ones.
  for (Clock::time_point next = start; next < end; next += period) {
    sleepUntil(next);
    // Asked first: the tracer reads the threads' states while the memory is read.
    const Status asked = tracer.askTaskStates();
    mem.clear();  // a fresh snapshot
    Result<std::vector<PyThreadStack>> r = reader.value().read(budget);
    ++reads;
    // The answer is collected only if the request went out, as one is owed then. A failed request
    // or an empty answer is taken as the target being gone.
    const Threads threads = asked.ok() ? byNsTid(tracer.taskStatesAnswer()) : Threads{};
    if (threads.byNsTid.empty()) {
      lastError = "target exited";
      break;
    }
    // A failed read is remembered and sampling goes on at the next period.
    if (!r.ok()) {
      lastError = r.error();
      continue;
    }
    for (const PyThreadStack& t : *r) {
      const pw::TaskState* ts = threads.find(t.tid);
      // Only threads known to be running, with at least one frame, are counted.
      if (ts == nullptr || ts->state != 'R' || t.frames.empty()) continue;
      std::vector<std::string> rootFirst;
      for (auto it = t.frames.rbegin(); it != t.frames.rend(); ++it)
        rootFirst.push_back(it->func == kCutFrame ? it->func : pyFrameText(*it));
      folded.add(rootFirst);
    }
    while (next + period < Clock::now()) next += period;
  }
  pw::Fields out = {
      {"version", reader->version()}, {"folded", folded.text()}, {"reads", std::to_string(reads)}};
  // An empty result is reported with the last error, or the reason there is none.
  if (folded.empty())
    out.emplace_back("error",
                     lastError.empty() ? "no Python thread was running when sampled" : lastError);
  return out;
}

// A JVM's hot Java code: thread dumps over the job's time, each thread's CPU between
// them charged to its stack; the memory counters and the heap's own account.
pw::Fields javaJob(Tracer& tracer, const pw::SetupMsg& job) {
  pw::Fields out;
  // First the perf map, so that native samples taken after this job name JIT code.
  if (Result<std::string> r = tracer.jvm("Compiler.perfmap"); !r.ok())
    out.emplace_back("perfmap", r.error().substr(0, 512));
  const double seconds = std::clamp(job.seconds, 0.0, 600.0);
  // Two to eight dumps, the first at the start and the last at the end. Example: 3 s gives 6
  // dumps, 0.6 s apart; 0 s gives 2 dumps at once.
  const int dumps = static_cast<int>(std::clamp(seconds / 0.5, 2.0, 8.0));
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(seconds / std::max(1, dumps - 1)));
  JavaProfile profile;
  std::string error;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < dumps; ++i) {
    // Sleeps to an absolute time, so a slow dump does not delay the ones after it.
    sleepUntil(start + i * period);
    // Read just before the dump it is charged with; on failure the map is empty and the dump is
    // still added.
    std::map<int64_t, int64_t> cpu = tracer.jvmThreadCpu();
    Result<std::string> raw = tracer.jvm("Thread.print -l");
    // The first failure ends the dumps; those already taken are kept.
    if (!raw.ok()) {
      error = raw.error();
      break;
    }
    Result<std::string> text = ParseAttachReply(*raw);
    if (!text.ok()) {
      error = text.error();
      break;
    }
    profile.add(*text, cpu);
  }
  if (profile.dumps() == 0) {
    out.emplace_back("error", error.empty() ? "no thread dump" : error.substr(0, 1024));
  } else {
    out.emplace_back("folded", profile.foldedText());
    out.emplace_back("jstack", profile.lastDump());
    out.emplace_back("dumps", std::to_string(profile.dumps()));
    const JavaHotspot h = profile.hotspot();
    out.emplace_back("cpu_func", h.Func);
    out.emplace_back("cpu_location", h.Location);
    out.emplace_back("cpu_evidence", h.Evidence);
    // An error after some dumps is kept as a note.
    if (!error.empty()) out.emplace_back("note", error.substr(0, 1024));
  }
  // There is always a "memory" field: the formatted counters, or why they are missing.
  if (Result<std::string> bytes = tracer.hsperfdata(); bytes.ok()) {
    if (Result<PerfCounters> counters = ParseHsperfdata(*bytes); counters.ok()) {
      const JvmMemory mem = ReadJvmMemory(*counters);
      out.emplace_back("memory", FormatJvmMemory(mem));
      const JavaHotspot h = MemoryHotspot(mem);
      out.emplace_back("mem_func", h.Func);
      out.emplace_back("mem_location", h.Location);
      out.emplace_back("mem_evidence", h.Evidence);
    } else {
      out.emplace_back("memory", "hsperfdata: " + counters.error().substr(0, 512) + "\n");
    }
  } else {
    out.emplace_back("memory", "hsperfdata: " + bytes.error().substr(0, 512) + "\n");
  }
  // Heap information is optional; its failures are not reported.
  if (Result<std::string> raw = tracer.jvm("GC.heap_info"); raw.ok()) {
    if (Result<std::string> text = HeapInfoText(*raw); text.ok()) out.emplace_back("heap", *text);
  }
  return out;
}

// What the probe may still do: for operators and tests to see the confinement.
pw::Fields sandboxCheck() {
  // "allowed" for a nonnegative result, otherwise the text of errno.
  auto attempt = [](int rc) {
    return rc >= 0 ? std::string("allowed") : std::string(std::strerror(errno));
  };
  pw::Fields out;
  out.emplace_back("uid", std::to_string(::getuid()) + " " + std::to_string(::geteuid()));
  out.emplace_back("gid", std::to_string(::getgid()) + " " + std::to_string(::getegid()));
  out.emplace_back("open", attempt(::open("/etc/hostname", O_RDONLY | O_CLOEXEC)));
  out.emplace_back("socket", attempt(::socket(AF_INET, SOCK_STREAM, 0)));
  // Signal 0 only tests permission to signal the target pid 1.
  out.emplace_back("kill", attempt(::kill(1, 0)));
  out.emplace_back("ptrace",
                   attempt(static_cast<int>(::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr))));
  // A program that is not there: refused before the path is looked at under the
  // allow-list, and never replacing the probe where there is none.
  char* const argv[] = {const_cast<char*>("/nonexistent/vesk-probe-check"), nullptr};
  char* const envp[] = {nullptr};
  out.emplace_back("exec", attempt(::execve(argv[0], argv, envp)));
  // The first environment entry, or "" when the environment is empty.
  out.emplace_back("environment", environ != nullptr && environ[0] != nullptr ? environ[0] : "");
  return out;
}

}  // namespace

// Before the setup message the socket may carry one memory frame and module frames, each with one
// descriptor. Returns 4 when that exchange breaks, 5 when the result cannot be sent, and 0
// otherwise.
int RunProbeJob(int sock) {
  std::vector<Module> modules;
  pw::SetupMsg job;
  int memory = -1;
  for (;;) {
    Result<pw::Frame> f = pw::recvFrame(sock);
    if (!f.ok()) return 4;
    // A second memory frame, or one without exactly one descriptor, falls through: its descriptors
    // are closed and, as it is not setup, the exchange ends with 4.
    if (f->type == pw::Type::kMemory && f->fds.size() == 1 && memory < 0) {
      memory = f->fds[0];
      continue;
    }
    if (f->type == pw::Type::kModule) {
      Result<pw::ModuleMsg> m = pw::decodeModule(f->payload);
      // A damaged module frame, or one past kMaxModules, is dropped with its descriptors closed;
      // it does not end the exchange.
      if (!m.ok() || f->fds.size() != 1 || modules.size() >= pw::kMaxModules) {
        for (int fd : f->fds) ::close(fd);
        continue;
      }
      modules.push_back({*m, f->fds[0]});
      continue;
    }
    for (int fd : f->fds) ::close(fd);
    // Any frame type other than setup ends the exchange.
    if (f->type != pw::Type::kSetup) return 4;
    Result<pw::SetupMsg> s = pw::decodeSetup(f->payload);
    if (!s.ok()) return 4;
    job = *s;
    break;
  }
  // The tracer owns the memory descriptor from here on.
  Tracer tracer(sock, memory);
  pw::Fields result;
  if (job.job == "native" || job.job == "node") {
    result = nativeJob(tracer, job, std::move(modules));
  } else if (job.job == "java") {
    // Jobs that use no modules close their descriptors here.
    for (Module& m : modules) ::close(m.fd);
    result = javaJob(tracer, job);
  } else if (job.job == "python-dump") {
    result = pythonDump(tracer, job, std::move(modules));
  } else if (job.job == "python-samples") {
    result = pythonSamples(tracer, job, std::move(modules));
  } else if (job.job == "sandbox-check") {
    for (Module& m : modules) ::close(m.fd);
    result = sandboxCheck();
  } else {
    for (Module& m : modules) ::close(m.fd);
    result = {{"error", "no such job: " + job.job}};
  }
  return pw::sendFrame(sock, pw::Type::kResult, pw::encodeFields(result)).ok() ? 0 : 5;
}

}  // namespace vesk::probe
