#pragma once

// The Python stacks of a CPython process, read from its memory: CPython 3.10, 3.11
// and 3.12 through structure layouts built in here, 3.13 through the table of
// offsets the interpreter publishes at the start of _PyRuntime. Only x86-64 (64-bit
// little-endian pointers) builds with the GIL are read.
//
// Everything read is treated as made up by the target: every chain is bounded and
// ends where it points back at a node already seen, every length is capped, every
// read is checked, and a read stops within its budget of threads, frames, bytes and
// time. Names come back with control characters escaped, at most kMaxPyName bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "probe/target.h"

namespace vesk::probe {

inline constexpr size_t kMaxPyName = 512;
// The name of the last frame of a stack that was not read to its end.
inline constexpr const char* kCutFrame = "[cut]";

struct PyFrame {
  std::string func, file;
  int line = 0;  // 0 when unknown
};

struct PyThreadStack {
  // The thread's id as the kernel gives it inside the target's pid namespace
  // (gettid() in the target), 0 when it cannot be told.
  int64_t tid = 0;
  std::vector<PyFrame> frames;  // innermost first
};

// What one read() may spend.
struct PyReadBudget {
  int maxThreads = 256;
  int maxFramesPerThread = 256;
  size_t maxBytes = 8u << 20;  // asked of Memory in total
  double maxSeconds = 1.0;
};

// How the interpreter's structures lie; filled in by Open.
struct PyLayout {
  int minor = 0;               // 10 for CPython 3.10, ...
  bool frameObjects = false;   // 3.10: the chain is of PyFrameObjects
  bool cstackOwner = false;    // 3.12+: frames whose owner is kOwnedByCStack are shims
  bool instrIsIndex = false;   // 3.10: f_lasti, an instruction index (an int)
  bool locationTable = false;  // 3.11+: co_linetable is the location table
  uint64_t runtimeInterpreters = 0;
  uint64_t interpNext = 0, interpThreads = 0;
  uint64_t threadNext = 0, threadInterp = 0;
  uint64_t threadNativeId = 0;  // 0: none (3.10), the tid comes from glibc's pthread
  uint64_t threadPthread = 0;   // 3.10: thread_id, a pthread_t
  uint64_t threadFrame = 0;     // the current frame, or (with threadCFrame) the _PyCFrame
  bool threadCFrame = false;    // 3.11/3.12: threadFrame leads to a _PyCFrame
  uint64_t cframeCurrent = 0;
  uint64_t framePrevious = 0, frameCode = 0, frameInstr = 0, frameOwner = 0;
  uint64_t codeFilename = 0, codeName = 0, codeFirstLine = 0, codeLineTable = 0;
  uint64_t codeInstructions = 0;  // 3.11+: where the instructions start inside the code object
  uint64_t obType = 8;
  uint64_t bytesSize = 16, bytesData = 32;
  uint64_t strLength = 16, strState = 32, strAsciiSize = 0, strCompactSize = 0;
};

// A reader of one target. Open finds the interpreter and checks its layout on the
// live process; read() then takes snapshots. The Memory given to Open must outlive
// the reader, which reads through it on every read(); the Symbols are used by Open
// only. Not thread-safe: one thread uses a reader at a time. Movable, not copyable.
class PyReader {
 public:
  // Finds _PyRuntime and the version through syms (Py_Version, or the published
  // offsets of 3.13), picks or reads the layout, and checks it on the live process:
  // the interpreter and thread lists are readable and each thread names its
  // interpreter, the first code object found is of type PyCode_Type and its file
  // name a str. Fails with the reason: no runtime, an unknown version ("CPython
  // 3.9: not known to this reader"), or tables that do not fit.
  static Result<PyReader> Open(Memory& mem, Symbols& syms);

  // "3.12"
  std::string version() const;

  // One snapshot of every thread's frames (up to the budget's threads), each thread
  // told by its native id. Frames owned by the C stack are skipped. A stack not read
  // to its end (the frame limit, a chain that loops or breaks, the bytes or the time
  // spent) ends with a frame named kCutFrame; threads past a spent budget are left
  // out. Fails only when not even the interpreter list can be read. Code objects'
  // names and line tables are kept between calls (at most kMaxCacheBytes) and
  // checked against the object on each use.
  Result<std::vector<PyThreadStack>> read(const PyReadBudget& budget);

  static constexpr size_t kMaxCacheBytes = 8u << 20;
  // Line tables longer than this are not read; such a frame gets its first line.
  static constexpr uint64_t kMaxLineTable = 256u << 10;

 private:
  struct Code {
    uint64_t filename = 0, name = 0, lineTable = 0;  // the pointers they were read from
    int firstLine = 0;
    std::string func, file, lines;
  };
  class Reading;

  // The addresses of the type objects a read checks objects against; 0 when the
  // target does not name one (that check is then left out).
  struct Types {
    uint64_t code = 0, str = 0, bytes = 0, frame = 0;
  };

  PyReader(Memory* mem, const PyLayout& layout, uint64_t runtime, const Types& types)
      : mem_(mem), layout_(layout), runtime_(runtime), types_(types) {}

  Status check();
  Status checkFrames(Reading& rd, uint64_t frame, bool* codeSeen);

  Memory* mem_;
  PyLayout layout_;
  uint64_t runtime_;
  Types types_;
  std::unordered_map<uint64_t, Code> codes_;
  size_t cacheBytes_ = 0;
};

// The line of the instruction at byte offset addr of a code object's instructions,
// from its line table: the 3.10 form (pairs of byte delta and signed line delta) or
// the 3.11+ location table. 0 when the table does not say.
int PyLineOf(std::string_view table, bool locationTable, int firstLine, int64_t addr);

}  // namespace vesk::probe
