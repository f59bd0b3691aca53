#pragma once

// What crosses the process boundaries of diagnosis, and nothing else:
//
//   daemon (root) --argv--> vesk-probe tracer (root) --fork--> probe (no rights)
//   daemon <--stdout frames-- tracer <--socket frames--> probe
//
// The daemon starts the tracer with a job on its command line and an empty
// environment, and reads frames from its stdout: one kResult and one kEnd. The
// tracer stops threads, copies registers and stack windows, opens mapped files
// through map_files and answers the probe's requests; the probe parses everything
// and sends its result to the tracer, which passes it on. The probe reads an
// interpreter's memory itself, through a read-only descriptor the tracer opened.
// Every frame is a header (type, payload length) and a payload of fields written by
// Writer and read by Reader; descriptors travel with a frame's header as SCM_RIGHTS.
// Each side checks every length it is given against its own limits: the probe may be
// compromised by what it parses, so nothing the tracer or the daemon takes from it is
// trusted.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vesk::probewire {

enum class Type : uint32_t {
  // tracer -> probe, at the start: kModule for each mapped file (with its descriptor);
  // kMemory for the jobs that read an interpreter's state (a read-only descriptor of
  // /proc/<pid>/mem); then kSetup.
  kModule = 1,
  kSetup = 2,
  kMemory = 3,
  // probe -> tracer requests, each answered by one frame of the same type, but for
  // kSample, which the tracer answers with one frame per round at the job's rate
  // for the job's time, the last one marked.
  kSample = 10,        // stop the running threads one at a time and copy them
  kDebugFile = 12,     // the separate debug file of a build-id (a descriptor)
  kTaskStates = 13,    // each thread's scheduler state
  kPerfMap = 14,       // the target's /tmp/perf-<pid>.map, if it has one (a descriptor)
  kJvmCommand = 15,    // one diagnostic command through a JVM's attach listener
  kJvmThreadCpu = 16,  // each JVM thread's CPU time, by the thread id the JVM reports
  kHsperfdata = 17,    // the JVM's hsperfdata counter file (a descriptor)
  // probe -> tracer, last; tracer -> daemon: the result, then how the probe ended.
  kResult = 20,
  kEnd = 21,
};

inline constexpr size_t kMaxFramePayload = 24u << 20;
inline constexpr size_t kMaxFdsPerFrame = 4;

struct Frame {
  Type type{};
  std::string payload;
  std::vector<int> fds;  // owned by the receiver
};

// Sends one frame; the descriptors are duplicated into the receiver, not given up.
Status sendFrame(int sock, Type type, std::string_view payload, const std::vector<int>& fds = {});
// Receives one frame of at most maxPayload bytes; a longer one, a short read or a
// frame with more descriptors than kMaxFdsPerFrame is an error (its descriptors
// are closed). Blocks: the caller bounds the wait (poll, or a deadline that kills).
Result<Frame> recvFrame(int sock, size_t maxPayload = kMaxFramePayload);
// Frames laid end to end in a byte string, as the tracer writes them to the daemon.
std::string frameBytes(Type type, std::string_view payload);
// Splits bytes into whole frames (no descriptors); a cut last frame is dropped and
// reported through *cut.
std::vector<Frame> splitFrames(std::string_view bytes, bool* cut);

// Encodes into a string of its own, or appends to the caller's.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::string& into) : out_(&into) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Writer& u64(uint64_t v);
  Writer& i64(int64_t v) { return u64(static_cast<uint64_t>(v)); }
  Writer& f64(double v);
  Writer& str(std::string_view s);
  const std::string& bytes() const { return *out_; }

 private:
  std::string own_;
  std::string* out_ = &own_;
};

// Reads what Writer wrote. Past the end, or a string longer than what is left,
// every later read gives 0 or "" and ok() is false.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  uint64_t u64();
  int64_t i64() { return static_cast<int64_t>(u64()); }
  double f64();
  std::string_view str();
  bool ok() const { return ok_; }
  bool done() const { return ok_ && in_.empty(); }

 private:
  std::string_view in_;
  bool ok_ = true;
};

// A result: named texts ("folded", "dump", "note", ...), in order.
using Fields = std::vector<std::pair<std::string, std::string>>;
std::string encodeFields(const Fields& fields);
Result<Fields> decodeFields(std::string_view payload);
// The value of name, or "".
std::string field(const Fields& fields, std::string_view name);

// The payloads. Each decode checks every length against the limits below and
// fails on anything left over.

inline constexpr size_t kMaxModules = 512;
inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxStackCopy = 64u << 10;
inline constexpr size_t kMaxSamplesPerRound = 256;

// A mapped file of the suspect: the address range of its mappings, its path as the
// suspect sees it (a name only: the file itself is the descriptor sent beside).
struct ModuleMsg {
  uint64_t low = 0, high = 0;
  bool executable = false;
  std::string path;
};
std::string encode(const ModuleMsg& m);
Result<ModuleMsg> decodeModule(std::string_view payload);

struct SetupMsg {
  std::string job;
  int64_t pid = 0;
  double seconds = 0;
  int64_t hz = 0;
  int64_t maxFrames = 128;
};
std::string encode(const SetupMsg& m);
Result<SetupMsg> decodeSetup(std::string_view payload);

// One stopped thread: its general registers as the kernel's user_regs_struct
// (x86-64, 27 words) and the bytes of its stack from the stack pointer up.
struct ThreadSample {
  int64_t tid = 0;
  double stopMs = 0;
  std::vector<uint64_t> regs;
  uint64_t stackBase = 0;
  std::string stack;
};
enum class TargetState : uint64_t { kRunning = 0, kExited = 1, kExecuted = 2 };
struct SampleReply {
  TargetState state = TargetState::kRunning;
  bool last = false;     // no more rounds follow
  int64_t idle = 0;      // threads found sleeping, not stopped
  int64_t failures = 0;  // threads that could not be stopped or copied
  std::string lastError;
  std::vector<ThreadSample> samples;
};
std::string encode(const SampleReply& m);
// Appends m to out as a whole kSample frame, encoded in place: rounds carry the
// stack copies, which are copied once.
void appendFrame(std::string& out, const SampleReply& m);
Result<SampleReply> decodeSampleReply(std::string_view payload);

struct TaskState {
  int64_t tid = 0;
  int64_t nsTid = 0;  // the same thread's id in the target's own pid namespace
  char state = '?';   // the stat line's state: 'R' running or runnable
};
std::string encode(const std::vector<TaskState>& m);
Result<std::vector<TaskState>> decodeTaskStates(std::string_view payload);

}  // namespace vesk::probewire
