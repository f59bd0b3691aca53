/*
 * Reads the Python stacks of another process running CPython, through Memory reads and Symbols
 * lookups. Open picks a PyLayout of field offsets: from the 3.13 debug table at _PyRuntime, from
 * Py_Version for 3.11 and 3.12, or from which symbols exist for 3.10. check() then walks a few
 * real threads and frames to confirm it. read() goes from interpreters to thread states to frames
 * to code objects, and PyLineOf turns a frame's bytecode offset into a line through the code's
 * line table. Every read goes through a Reading that charges one byte and time budget, and code
 * objects stay cached in the reader between reads until the cache passes kMaxCacheBytes and is
 * emptied.
 */
#include "probe/python.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <unordered_set>

namespace vesk::probe {

namespace {

// The layouts of the releases that publish no offsets of their own. The numbers are
// offsetof() of the named fields, taken from the interpreter's own headers
// (Include/internal/pycore_runtime.h, pycore_interp.h, pycore_frame.h,
// Include/cpython/pystate.h, code.h, frameobject.h, unicodeobject.h) of pyenv's
// CPython 3.10.13, 3.11.7 and 3.12.1 built for x86-64 with GCC 12. Debian 12's
// python3.11 (3.11.2, /usr/include/python3.11) gives the same 3.11 numbers.

// CPython 3.10.13.
PyLayout layout310() {
  PyLayout l;
  l.minor = 10;
  // frameObjects makes frames() and checkFrames() compare each frame's type with PyFrame_Type when
  // that symbol is known; instrIsIndex makes lineOf() read f_lasti as an index of 2-byte code
  // units.
  l.frameObjects = true;
  l.instrIsIndex = true;
  l.runtimeInterpreters = 32;  // _PyRuntimeState.interpreters.head
  l.interpNext = 0;            // PyInterpreterState.next
  l.interpThreads = 8;         // PyInterpreterState.tstate_head
  l.threadNext = 8;            // PyThreadState.next
  l.threadInterp = 16;         // PyThreadState.interp
  l.threadFrame = 24;          // PyThreadState.frame
  // tid() uses this pthread handle only when threadNativeId is 0.
  l.threadPthread = 176;       // PyThreadState.thread_id
  l.framePrevious = 24;        // PyFrameObject.f_back
  l.frameCode = 32;            // PyFrameObject.f_code
  l.frameInstr = 96;           // PyFrameObject.f_lasti
  l.codeFirstLine = 40;        // PyCodeObject.co_firstlineno
  l.codeFilename = 104;        // PyCodeObject.co_filename
  l.codeName = 112;            // PyCodeObject.co_name (3.10 has no co_qualname)
  l.codeLineTable = 120;       // PyCodeObject.co_linetable
  l.strAsciiSize = 48;         // sizeof(PyASCIIObject)
  l.strCompactSize = 72;       // sizeof(PyCompactUnicodeObject)
  return l;
}

// CPython 3.11.7 (and Debian's 3.11.2).
PyLayout layout311() {
  PyLayout l;
  l.minor = 11;
  // locationTable selects lineOfLocations(); unless instrIsIndex is set, lineOf() reads prev_instr
  // as a pointer and measures it from co_code_adaptive at codeInstructions.
  l.locationTable = true;
  l.runtimeInterpreters = 40;  // _PyRuntimeState.interpreters.head
  l.interpNext = 0;            // PyInterpreterState.next
  l.interpThreads = 16;        // PyInterpreterState.threads.head
  l.threadNext = 8;            // PyThreadState.next
  l.threadInterp = 16;         // PyThreadState.interp
  l.threadFrame = 56;          // PyThreadState.cframe
  // threadFrame then holds a _PyCFrame pointer, and currentFrame() reads the frame at
  // cframeCurrent inside it.
  l.threadCFrame = true;
  l.cframeCurrent = 8;       // _PyCFrame.current_frame
  l.threadNativeId = 160;    // PyThreadState.native_thread_id
  l.frameCode = 32;          // _PyInterpreterFrame.f_code
  l.framePrevious = 48;      // _PyInterpreterFrame.previous
  l.frameInstr = 56;         // _PyInterpreterFrame.prev_instr
  l.frameOwner = 69;         // _PyInterpreterFrame.owner
  l.codeFirstLine = 72;      // PyCodeObject.co_firstlineno
  l.codeFilename = 112;      // PyCodeObject.co_filename
  l.codeName = 128;          // PyCodeObject.co_qualname
  l.codeLineTable = 136;     // PyCodeObject.co_linetable
  l.codeInstructions = 184;  // PyCodeObject.co_code_adaptive
  l.strAsciiSize = 48;
  l.strCompactSize = 72;
  return l;
}

// CPython 3.12.1.
PyLayout layout312() {
  PyLayout l;
  l.minor = 12;
  l.locationTable = true;
  // cstackOwner makes frames() and checkFrames() step over frames whose owner byte is
  // kOwnedByCStack without reporting them.
  l.cstackOwner = true;
  l.runtimeInterpreters = 40;  // _PyRuntimeState.interpreters.head
  l.interpNext = 0;            // PyInterpreterState.next
  l.interpThreads = 72;        // PyInterpreterState.threads.head
  l.threadNext = 8;            // PyThreadState.next
  l.threadInterp = 16;         // PyThreadState.interp
  l.threadFrame = 56;          // PyThreadState.cframe
  l.threadCFrame = true;
  l.cframeCurrent = 0;       // _PyCFrame.current_frame
  l.threadNativeId = 144;    // PyThreadState.native_thread_id
  l.frameCode = 0;           // _PyInterpreterFrame.f_code
  l.framePrevious = 8;       // _PyInterpreterFrame.previous
  l.frameInstr = 56;         // _PyInterpreterFrame.prev_instr
  l.frameOwner = 70;         // _PyInterpreterFrame.owner
  l.codeFirstLine = 68;      // PyCodeObject.co_firstlineno
  l.codeFilename = 112;      // PyCodeObject.co_filename
  l.codeName = 128;          // PyCodeObject.co_qualname
  l.codeLineTable = 136;     // PyCodeObject.co_linetable
  l.codeInstructions = 192;  // PyCodeObject.co_code_adaptive
  l.strAsciiSize = 40;
  l.strCompactSize = 56;
  return l;
}

// _Py_DebugOffsets of CPython 3.13 (Include/internal/pycore_runtime.h of 3.13.0):
// where each of its fields lies inside it.
namespace debug313 {
// Positions inside the table, not inside the interpreter's structures: at kThreadSize the table
// holds sizeof(PyThreadState), at kThreadNativeId the offset of native_thread_id, and so on. kSize
// is how many bytes Open reads.
constexpr size_t kSize = 584;
constexpr size_t kVersion = 8, kFreeThreaded = 16;
constexpr size_t kRuntimeSize = 24, kRuntimeInterpreters = 40;
constexpr size_t kInterpSize = 48, kInterpNext = 64, kInterpThreads = 72;
constexpr size_t kThreadSize = 152, kThreadNext = 168, kThreadInterp = 176,
                 kThreadCurrentFrame = 184, kThreadNativeId = 200;
constexpr size_t kFrameSize = 224, kFramePrevious = 232, kFrameExecutable = 240,
                 kFrameInstrPtr = 248, kFrameOwner = 264;
constexpr size_t kCodeSize = 272, kCodeFilename = 280, kCodeQualname = 296, kCodeLineTable = 304,
                 kCodeFirstLine = 312, kCodeAdaptive = 344;
constexpr size_t kObjectSize = 352, kObjectType = 360;
constexpr size_t kBytesSize = 512, kBytesObSize = 520, kBytesData = 528;
constexpr size_t kStrSize = 536, kStrState = 544, kStrLength = 552, kStrAsciiSize = 560;
}  // namespace debug313

// The owner value of a frame the C stack owns; such frames are shims and are skipped.
constexpr uint8_t kOwnedByCStack = 3;
constexpr int kMaxInterpreters = 64;
// A tid outside 1..kMaxTid is reported as 0, unknown.
constexpr int64_t kMaxTid = 1 << 22;  // the kernel's PID_MAX_LIMIT
// glibc's struct pthread on x86-64 (2.36 here, unchanged for years): the TCB's self
// pointer and the kernel thread id. Both are checked: the self pointer must point back.
constexpr uint64_t kPthreadSelf = 16, kPthreadTid = 720;
// No structure this reader reads a window of is larger.
constexpr uint64_t kMaxWindow = 4096;

Result<PyLayout> fail(const std::string& why) { return Result<PyLayout>::Fail(why); }

// Major from bits 24-31, minor from bits 16-23: 0x030C01F0 gives "3.12".
std::string versionText(uint64_t hex) {
  return std::to_string(hex >> 24 & 0xff) + "." + std::to_string(hex >> 16 & 0xff);
}

// Reads each entry as a host-order 64-bit word through memcpy, so d needs no alignment but must
// hold debug313::kSize bytes. The version and build are checked first, then every offset against
// its structure's size, and only then are the values copied into a PyLayout.
Result<PyLayout> fromDebugOffsets(const uint8_t* d) {
  auto u = [d](size_t at) {
    uint64_t v;
    std::memcpy(&v, d + at, sizeof v);
    return v;
  };
  using namespace debug313;
  const uint64_t version = u(kVersion);
  // Compares major and minor only, so any 3.13 micro or release level passes.
  if ((version >> 16) != 0x030D)
    return fail("CPython " + versionText(version) + ": not known to this reader");
  if (u(kFreeThreaded) != 0)
    return fail("CPython " + versionText(version) +
                " built without the GIL: not known to this reader");
  // Every field must lie inside the structure the table says it belongs to.
  struct Field {
    size_t size, offset;
    // Bytes read at the offset; 0 for an offset where trailing data begins (adaptive code, bytes
    // data, ASCII str data), which needs only offset <= size.
    uint64_t width;
  };
  const Field fields[] = {
      {kRuntimeSize, kRuntimeInterpreters, 8},
      {kInterpSize, kInterpNext, 8},
      {kInterpSize, kInterpThreads, 8},
      {kThreadSize, kThreadNext, 8},
      {kThreadSize, kThreadInterp, 8},
      {kThreadSize, kThreadCurrentFrame, 8},
      {kThreadSize, kThreadNativeId, 8},
      {kFrameSize, kFramePrevious, 8},
      {kFrameSize, kFrameExecutable, 8},
      {kFrameSize, kFrameInstrPtr, 8},
      {kFrameSize, kFrameOwner, 1},
      {kCodeSize, kCodeFilename, 8},
      {kCodeSize, kCodeQualname, 8},
      {kCodeSize, kCodeLineTable, 8},
      {kCodeSize, kCodeFirstLine, 4},
      {kCodeSize, kCodeAdaptive, 0},
      {kObjectSize, kObjectType, 8},
      {kBytesSize, kBytesObSize, 8},
      {kBytesSize, kBytesData, 0},
      {kStrSize, kStrState, 4},
      {kStrSize, kStrLength, 8},
      {kStrSize, kStrAsciiSize, 0},
  };
  for (const Field& f : fields) {
    const uint64_t size = u(f.size), offset = u(f.offset);
    // The 1 MiB cap keeps sizes sane, and size - offset < width avoids an overflowing sum: a
    // 200-byte thread state with native_thread_id at 196 fails, as 4 < 8.
    if (size > (1u << 20) || offset > size || size - offset < f.width)
      return fail("CPython 3.13: the debug offsets do not fit (a field outside its structure)");
  }
  PyLayout l;
  l.minor = 13;
  l.locationTable = true;
  l.cstackOwner = true;
  l.runtimeInterpreters = u(kRuntimeInterpreters);
  l.interpNext = u(kInterpNext);
  l.interpThreads = u(kInterpThreads);
  l.threadNext = u(kThreadNext);
  l.threadInterp = u(kThreadInterp);
  l.threadFrame = u(kThreadCurrentFrame);
  l.threadNativeId = u(kThreadNativeId);
  l.framePrevious = u(kFramePrevious);
  l.frameCode = u(kFrameExecutable);
  l.frameInstr = u(kFrameInstrPtr);
  l.frameOwner = u(kFrameOwner);
  l.codeFilename = u(kCodeFilename);
  l.codeName = u(kCodeQualname);
  l.codeLineTable = u(kCodeLineTable);
  l.codeFirstLine = u(kCodeFirstLine);
  l.codeInstructions = u(kCodeAdaptive);
  l.obType = u(kObjectType);
  l.bytesSize = u(kBytesObSize);
  l.bytesData = u(kBytesData);
  l.strState = u(kStrState);
  l.strLength = u(kStrLength);
  l.strAsciiSize = u(kStrAsciiSize);
  // With strAsciiSize 40 this gives 56, the same pair layout312 uses.
  l.strCompactSize = l.strAsciiSize + 16;  // utf8_length and utf8 follow
  return l;
}

// Bytes to read of a thread state so that every 8-byte field this reader takes lies inside it: the
// largest offset plus 8.
uint64_t threadWindow(const PyLayout& l) {
  return std::max(
             {l.threadNext, l.threadInterp, l.threadFrame, l.threadNativeId, l.threadPthread}) +
         8;
}
// obType is here for the frame-object type check, and frameOwner is a single byte.
uint64_t frameWindow(const PyLayout& l) {
  return std::max(
      {l.framePrevious + 8, l.frameCode + 8, l.frameInstr + 8, l.frameOwner + 1, l.obType + 8});
}
// codeFirstLine is an int32, and the shared +8 covers it too.
uint64_t codeWindow(const PyLayout& l) {
  return std::max({l.obType, l.codeFilename, l.codeName, l.codeFirstLine, l.codeLineTable}) + 8;
}

// Little-endian fields of a window read in one piece; 0 past its end.
class Window {
 public:
  explicit Window(uint64_t n) : bytes_(n) {}
  uint8_t* data() { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  uint64_t u64(uint64_t at) const { return get<uint64_t>(at); }
  int32_t i32(uint64_t at) const { return get<int32_t>(at); }
  uint32_t u32(uint64_t at) const { return get<uint32_t>(at); }
  uint8_t u8(uint64_t at) const { return get<uint8_t>(at); }

 private:
  template <class T>
  T get(uint64_t at) const {
    T v{};
    // Written as a subtraction so a huge at cannot wrap; e.g. u64(180) of a 184-byte window is 0,
    // as only 4 bytes remain.
    if (at <= bytes_.size() && bytes_.size() - at >= sizeof v)
      std::memcpy(&v, bytes_.data() + at, sizeof v);
    return v;
  }
  std::vector<uint8_t> bytes_;
};

// A name of at most kMaxPyName bytes in UTF-8, control characters as \xNN; one cut
// short ends in "...".
class NameText {
 public:
  void add(uint32_t cp) {
    char piece[5];
    size_t n = 0;
    // C0 and C1 controls are all below 0xa0, so two hex digits always hold them.
    if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) {
      static const char hex[] = "0123456789abcdef";
      const char esc[] = {'\\', 'x', hex[cp >> 4], hex[cp & 15]};
      std::memcpy(piece, esc, 4);
      n = 4;
    } else {
      // Surrogates and values past U+10FFFF, which UTF-8 cannot carry, become U+FFFD.
      if ((cp >= 0xd800 && cp < 0xe000) || cp > 0x10ffff) cp = 0xfffd;
      if (cp < 0x80) {
        piece[n++] = static_cast<char>(cp);
      } else if (cp < 0x800) {
        piece[n++] = static_cast<char>(0xc0 | cp >> 6);
        piece[n++] = static_cast<char>(0x80 | (cp & 63));
      } else if (cp < 0x10000) {
        piece[n++] = static_cast<char>(0xe0 | cp >> 12);
        piece[n++] = static_cast<char>(0x80 | (cp >> 6 & 63));
        piece[n++] = static_cast<char>(0x80 | (cp & 63));
      } else {
        piece[n++] = static_cast<char>(0xf0 | cp >> 18);
        piece[n++] = static_cast<char>(0x80 | (cp >> 12 & 63));
        piece[n++] = static_cast<char>(0x80 | (cp >> 6 & 63));
        piece[n++] = static_cast<char>(0x80 | (cp & 63));
      }
    }
    if (full_) return;
    // Room for "..." stays free, so the text never passes kMaxPyName; the first piece that does
    // not fit ends the name and later pieces are dropped.
    if (text_.size() + n > kMaxPyName - 3) {
      cut();
      return;
    }
    text_.append(piece, n);
  }
  void cut() {
    if (full_) return;
    full_ = true;
    text_ += "...";
  }
  bool full() const { return full_; }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool full_ = false;
};

// Groups of 6 bits, lowest first, with bit 6 set when another follows: 0x45, 0x02 gives 5 + (2 <<
// 6) = 133. At most five groups are read, so the value stays below 2^30, and the end of the table
// ends it early.
int64_t readVarint(std::string_view t, size_t& i) {
  int shift = 0;
  int64_t v = 0;
  while (i < t.size() && shift < 30) {
    const uint8_t b = static_cast<uint8_t>(t[i++]);
    v |= static_cast<int64_t>(b & 63) << shift;
    shift += 6;
    if (!(b & 64)) break;
  }
  return v;
}

// The low bit is the sign: 6 gives 3, 7 gives -3.
int64_t readSignedVarint(std::string_view t, size_t& i) {
  const int64_t v = readVarint(t, i);
  return (v & 1) ? -(v >> 1) : (v >> 1);
}

int plausibleLine(int64_t line) {
  return line > 0 && line <= INT32_MAX ? static_cast<int>(line) : 0;
}

// 3.10: pairs (unsigned byte delta, signed line delta); a line delta of -128 means
// the range has no line.
int lineOfPairs(std::string_view t, int firstLine, int64_t addr) {
  int64_t line = firstLine, end = 0;
  for (size_t i = 0; i + 1 < t.size(); i += 2) {
    end += static_cast<uint8_t>(t[i]);
    const int delta = static_cast<int8_t>(t[i + 1]);
    bool known = delta != -128;
    if (known) line += delta;
    if (addr < end) return known ? plausibleLine(line) : 0;
  }
  return 0;
}

// 3.11+: entries of a first byte (bit 7 set, a 4-bit code, 3 bits of length in code
// units less one) followed by the code's fields.
int lineOfLocations(std::string_view t, int firstLine, int64_t addr) {
  // Each entry covers (first & 7) + 1 code units of 2 bytes. Code 15 has no line; 14 carries a
  // line delta and three more varints; 13 a line delta only; 10 to 12 a delta of code - 10 and two
  // column bytes; 0 to 9 keep the line and have one column byte. E.g. 0xD9 is code 11, 4 bytes,
  // line + 1.
  int64_t line = firstLine, offset = 0;
  size_t i = 0;
  while (i < t.size()) {
    const uint8_t first = static_cast<uint8_t>(t[i++]);
    // A byte without bit 7 cannot start an entry, so bytes are skipped until one that can.
    if (!(first & 128)) continue;  // not at an entry: resynchronise
    const int code = (first >> 3) & 15;
    const int64_t length = ((first & 7) + 1) * 2;
    int64_t delta = 0;
    bool known = true;
    if (code == 15) {
      known = false;
    } else if (code == 14) {
      delta = readSignedVarint(t, i);
      for (int k = 0; k < 3; ++k) (void)readVarint(t, i);  // end line, columns
    } else if (code == 13) {
      delta = readSignedVarint(t, i);
    } else if (code >= 10) {
      delta = code - 10;
      i += 2;
    } else {
      i += 1;
    }
    line += delta;
    // An entry without a line still moves offset on, so later entries keep their place.
    if (addr < offset + length) return known ? plausibleLine(line) : 0;
    offset += length;
  }
  return 0;
}

}  // namespace

// addr is a byte offset into the code; a negative one has no line.
int PyLineOf(std::string_view table, bool locationTable, int firstLine, int64_t addr) {
  if (addr < 0) return 0;
  return locationTable ? lineOfLocations(table, firstLine, addr)
                       : lineOfPairs(table, firstLine, addr);
}

// One read() or one Open check: the reads it makes within its budget.
class PyReader::Reading {
 public:
  // The time budget is clamped to 0..3600 seconds before it becomes a steady-clock deadline.
  Reading(PyReader& r, size_t maxBytes, double maxSeconds)
      : r_(r),
        maxBytes_(maxBytes),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                      std::chrono::duration<double>(std::max(0.0, std::min(maxSeconds, 3600.0))))) {
  }

  // False when the bytes cannot be read or the budget does not allow them.
  bool read(uint64_t addr, void* out, size_t n) {
    // Address 0 and a range that wraps fail without spending anything; once spent_ is set every
    // later read fails, so a walk stops at its first read past the budget.
    if (spent_ || addr == 0 || addr > UINT64_MAX - n) return false;
    if (n == 0) return true;
    // used_ never exceeds maxBytes_, so the subtraction cannot wrap. Bytes are charged before the
    // read, even for a read that then fails.
    if (n > maxBytes_ - used_ || std::chrono::steady_clock::now() > deadline_) {
      spent_ = true;
      return false;
    }
    used_ += n;
    return r_.mem_->read(addr, out, n);
  }
  bool word(uint64_t addr, uint64_t* out) { return read(addr, out, sizeof *out); }
  bool window(uint64_t addr, Window& w) { return read(addr, w.data(), w.size()); }
  bool spent() const { return spent_; }

  // A str object as UTF-8, "?" when it is not a readable compact str.
  std::string str(uint64_t obj) {
    const PyLayout& l = r_.layout_;
    Window head(l.strAsciiSize);
    if (!window(obj, head)) return "?";
    // The type is checked only when PyUnicode_Type was found.
    if (r_.types_.str != 0 && head.u64(l.obType) != r_.types_.str) return "?";
    const uint64_t length = head.u64(l.strLength);
    const uint32_t state = head.u32(l.strState);
    // State bits as this reader takes them: kind in bits 2-4 (1, 2 or 4 bytes per code point),
    // compact in bit 5, ascii in bit 6; an ASCII str must be of kind 1.
    const bool compact = state >> 5 & 1, ascii = state >> 6 & 1;
    const uint32_t kind = state >> 2 & 7;
    if (!compact || (kind != 1 && kind != 2 && kind != 4) || (ascii && kind != 1)) return "?";
    // At most kMaxPyName code points are read, so one str costs at most kMaxPyName * 4 bytes; a
    // longer one ends in "...".
    const uint64_t count = std::min<uint64_t>(length, kMaxPyName);
    std::vector<uint8_t> data(count * kind);
    // The data follows the ASCII header for an ASCII str and the compact header otherwise.
    if (!read(obj + (ascii ? l.strAsciiSize : l.strCompactSize), data.data(), data.size()))
      return "?";
    NameText out;
    for (uint64_t i = 0; i < count && !out.full(); ++i) {
      uint32_t cp = 0;
      // Copies kind bytes into the low end of cp, which gives the code point on a little-endian
      // host such as x86-64.
      std::memcpy(&cp, data.data() + i * kind, kind);
      out.add(cp);
    }
    if (length > count) out.cut();
    return out.take();
  }

  // The content of a bytes object of at most kMaxLineTable bytes; "" otherwise.
  std::string bytes(uint64_t obj) {
    const PyLayout& l = r_.layout_;
    Window head(std::max(l.bytesSize, l.obType) + 8);
    if (!window(obj, head)) return "";
    if (r_.types_.bytes != 0 && head.u64(l.obType) != r_.types_.bytes) return "";
    const uint64_t size = head.u64(l.bytesSize);
    // An empty or oversized table gives "", so lineOf() falls back to the code's first line.
    if (size == 0 || size > kMaxLineTable) return "";
    std::string out(size, '\0');
    if (!read(obj + l.bytesData, out.data(), size)) return "";
    return out;
  }

  // The code object at addr, from the cache when the object still holds what the
  // cached entry was read from; nullptr when addr is no code object.
  const Code* code(uint64_t addr) {
    // The window is read and charged on every call; the cache spares only the str and bytes reads.
    const PyLayout& l = r_.layout_;
    Window w(codeWindow(l));
    if (!window(addr, w) || w.u64(l.obType) != r_.types_.code) return nullptr;
    Code c;
    c.filename = w.u64(l.codeFilename);
    c.name = w.u64(l.codeName);
    c.lineTable = w.u64(l.codeLineTable);
    c.firstLine = w.i32(l.codeFirstLine);
    // A cached entry counts only if the four fields read now match it, so a code object replaced
    // at the same address is read afresh.
    auto it = r_.codes_.find(addr);
    if (it != r_.codes_.end() && it->second.filename == c.filename && it->second.name == c.name &&
        it->second.lineTable == c.lineTable && it->second.firstLine == c.firstLine)
      return &it->second;
    c.func = str(c.name);
    c.file = str(c.filename);
    c.lines = bytes(c.lineTable);
    // A budget spent midway leaves strings as "?" or ""; such a Code goes to scratch_, which the
    // next such call overwrites.
    if (spent_) {  // incomplete: used once, not kept
      scratch_ = std::move(c);
      return &scratch_;
    }
    // A rough cost per entry. Past kMaxCacheBytes the whole cache is dropped, which invalidates
    // every pointer code() returned from it before, so callers use each result before calling
    // code() again.
    const size_t cost = c.func.size() + c.file.size() + c.lines.size() + sizeof(Code) + 64;
    if (r_.cacheBytes_ + cost > kMaxCacheBytes) {
      r_.codes_.clear();
      r_.cacheBytes_ = 0;
    }
    r_.cacheBytes_ += cost;
    return &r_.codes_.insert_or_assign(addr, std::move(c)).first->second;
  }

  int lineOf(const Code& c, uint64_t code, const Window& frame) {
    const PyLayout& l = r_.layout_;
    int64_t addr = -1;
    // 3.10's f_lasti counts 2-byte code units: 7 means byte 14.
    if (l.instrIsIndex) {
      const int32_t lasti = frame.i32(l.frameInstr);
      if (lasti >= 0) addr = int64_t{lasti} * 2;
    } else {
      // Later versions hold a pointer; one before the code's start, or 2 GiB or more past it,
      // gives no offset.
      const uint64_t instr = frame.u64(l.frameInstr), start = code + l.codeInstructions;
      if (instr >= start && instr - start < (uint64_t{1} << 31))
        addr = static_cast<int64_t>(instr - start);
    }
    int line = addr >= 0 ? PyLineOf(c.lines, l.locationTable, c.firstLine, addr) : 0;
    // Without a line from the table the code's first line stands in, or 0 if that is negative.
    return line > 0 ? line : std::max(c.firstLine, 0);
  }

  // The thread's id: native_thread_id, or (3.10) the tid in glibc's pthread.
  int64_t tid(const Window& t) {
    const PyLayout& l = r_.layout_;
    uint64_t id = 0;
    if (l.threadNativeId != 0) {
      id = t.u64(l.threadNativeId);
    } else {
      const uint64_t pthread = t.u64(l.threadPthread);
      uint64_t self = 0;
      uint32_t tid = 0;
      if (word(pthread + kPthreadSelf, &self) && self == pthread &&
          read(pthread + kPthreadTid, &tid, sizeof tid))
        id = tid;
    }
    // 0 stands for unknown, also when a read failed.
    return id > 0 && id <= kMaxTid ? static_cast<int64_t>(id) : 0;
  }

  // The innermost frame of the thread whose state is t; 0 when it has none.
  uint64_t currentFrame(const Window& t) {
    const PyLayout& l = r_.layout_;
    uint64_t frame = t.u64(l.threadFrame);
    // Through a _PyCFrame when threadCFrame is set: a null cframe, or one that cannot be read,
    // gives 0 and so no frames.
    if (l.threadCFrame && !(frame != 0 && word(frame + l.cframeCurrent, &frame))) return 0;
    return frame;
  }

  // The frames of the chain from frame, innermost first, at most maxFrames of them
  // and a kCutFrame when the chain goes on or breaks.
  std::vector<PyFrame> frames(uint64_t frame, int maxFrames) {
    const PyLayout& l = r_.layout_;
    std::vector<PyFrame> out;
    std::unordered_set<uint64_t> seen;
    // Frames owned by the C stack use steps without adding frames; maxFrames 100 allows 416 steps.
    const int maxSteps = std::max(maxFrames, 0) * 4 + 16;  // shims count too
    for (int step = 0; frame != 0; ++step) {
      // The seen set ends a chain that loops back on itself.
      if (static_cast<int>(out.size()) >= maxFrames || step >= maxSteps ||
          !seen.insert(frame).second)
        return cut(out);
      Window f(frameWindow(l));
      if (!window(frame, f)) return cut(out);
      const uint64_t previous = f.u64(l.framePrevious);
      // Only frame objects have a type to check, and only when PyFrame_Type was found.
      if (l.frameObjects && r_.types_.frame != 0 && f.u64(l.obType) != r_.types_.frame)
        return cut(out);
      if (l.cstackOwner && f.u8(l.frameOwner) == kOwnedByCStack) {
        frame = previous;
        continue;
      }
      const uint64_t codeAddr = f.u64(l.frameCode);
      const Code* c = code(codeAddr);
      // A frame whose code was read past the budget is not reported, as its names may be
      // incomplete.
      if (c == nullptr || spent_) return cut(out);
      out.push_back(PyFrame{c->func, c->file, lineOf(*c, codeAddr, f)});
      frame = previous;
    }
    return out;
  }

 private:
  // Marks a stack as cut short with kCutFrame; a chain that ends at 0 gets none.
  static std::vector<PyFrame> cut(std::vector<PyFrame>& out) {
    out.push_back(PyFrame{kCutFrame, "", 0});
    return std::move(out);
  }

  PyReader& r_;
  size_t maxBytes_;
  size_t used_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  bool spent_ = false;
  Code scratch_;
};

Result<PyReader> PyReader::Open(Memory& mem, Symbols& syms) {
  using R = Result<PyReader>;
  // _PyRuntime and PyCode_Type are required; the other type symbols are optional, and each check
  // against one is skipped when it is missing.
  const std::optional<uint64_t> runtime = syms.address("_PyRuntime");
  if (!runtime || *runtime == 0)
    return R::Fail("no _PyRuntime symbol: not CPython 3.7 or later, or its symbols cannot be read");
  Types types;
  types.code = syms.address("PyCode_Type").value_or(0);
  types.str = syms.address("PyUnicode_Type").value_or(0);
  types.bytes = syms.address("PyBytes_Type").value_or(0);
  types.frame = syms.address("PyFrame_Type").value_or(0);
  if (types.code == 0) return R::Fail("no PyCode_Type symbol: code objects cannot be told");

  // The first 8 bytes of _PyRuntime tell a 3.13 debug table from the older layouts.
  char cookie[8];
  if (!mem.read(*runtime, cookie, sizeof cookie)) return R::Fail("cannot read _PyRuntime");
  uint64_t pyVersion = 0;
  if (std::optional<uint64_t> at = syms.address("Py_Version"); at) {
    if (!mem.read(*at, &pyVersion, sizeof pyVersion)) return R::Fail("cannot read Py_Version");
  }
  Result<PyLayout> layout = fail("");
  if (std::memcmp(cookie, "xdebugpy", 8) == 0) {
    uint8_t table[debug313::kSize];
    if (!mem.read(*runtime, table, sizeof table))
      return R::Fail("cannot read the debug offsets at _PyRuntime");
    layout = fromDebugOffsets(table);
    uint64_t tableVersion;
    std::memcpy(&tableVersion, table + debug313::kVersion, sizeof tableVersion);
    // Py_Version, when present, must agree with the table in major and minor.
    if (layout.ok() && pyVersion != 0 && (pyVersion >> 16) != (tableVersion >> 16))
      return R::Fail("the tables do not fit: Py_Version says " + versionText(pyVersion) +
                     ", the debug offsets " + versionText(tableVersion));
  } else if (pyVersion != 0) {
    switch (pyVersion >> 16) {
      case 0x030B:
        layout = layout311();
        break;
      case 0x030C:
        layout = layout312();
        break;
      default:
        // Above 3.12 the debug table is expected at _PyRuntime; without it this reader has no
        // layout.
        layout = fail("CPython " + versionText(pyVersion) +
                      ((pyVersion >> 16) > 0x030C
                           ? ": no debug offsets at _PyRuntime, the tables do not fit"
                           : ": not known to this reader"));
    }
  } else if (syms.address("Py_IsNone")) {  // new in 3.10, while Py_Version came in 3.11
    // Without Py_Version the release is told by symbols that first appeared in it.
    layout = layout310();
  } else if (syms.address("PyFrame_GetCode")) {  // new in 3.9
    layout = fail("CPython 3.9: not known to this reader");
  } else {
    layout = fail("CPython 3.8 or older: not known to this reader");
  }
  if (!layout.ok()) return R::Fail(layout.error());
  // Debug-table offsets may reach 1 MiB; the windows read per structure are held to kMaxWindow.
  if (threadWindow(*layout) > kMaxWindow || frameWindow(*layout) > kMaxWindow ||
      codeWindow(*layout) > kMaxWindow || layout->strCompactSize > kMaxWindow ||
      layout->bytesSize > kMaxWindow)
    return R::Fail("CPython 3." + std::to_string(layout->minor) +
                   ": the tables do not fit (a structure larger than this reader reads)");

  // The layout is only a claim until check() reads real structures with it.
  PyReader reader(&mem, *layout, *runtime, types);
  if (Status s = reader.check(); !s.ok()) return R::Fail(s);
  return reader;
}

std::string PyReader::version() const { return "3." + std::to_string(layout_.minor); }

Status PyReader::check() {
  const std::string misfit = "CPython " + version() + ": the tables do not fit: ";
  // Reads the runtime, the interpreter and up to 16 thread states with a 1 MiB, 2-second budget,
  // requiring each thread to point back at the interpreter that lists it.
  Reading rd(*this, 1u << 20, 2.0);
  uint64_t interp = 0, ts = 0;
  if (!rd.word(runtime_ + layout_.runtimeInterpreters, &interp))
    return Status::Fail(misfit + "the interpreter list cannot be read");
  if (interp == 0)
    return Status::Fail("CPython " + version() +
                        ": no interpreter (not started yet, or the tables do not fit)");
  if (!rd.word(interp + layout_.interpThreads, &ts))
    return Status::Fail(misfit + "the interpreter's thread list cannot be read");
  if (ts == 0) return Status::Fail(misfit + "the interpreter lists no thread");
  std::unordered_set<uint64_t> seen;
  bool anyTid = false, codeSeen = false;
  for (int i = 0; ts != 0 && i < 16 && seen.insert(ts).second; ++i) {
    Window t(threadWindow(layout_));
    if (!rd.window(ts, t)) return Status::Fail(misfit + "a thread state cannot be read");
    if (t.u64(layout_.threadInterp) != interp)
      return Status::Fail(misfit + "a thread does not name the interpreter that lists it");
    anyTid = anyTid || rd.tid(t) != 0;
    // Frames are checked on one thread after another until one yields a code object; threads
    // without frames pass.
    if (!codeSeen) {
      if (Status s = checkFrames(rd, rd.currentFrame(t), &codeSeen); !s.ok())
        return Status::Fail(misfit + s.error());
    }
    ts = t.u64(layout_.threadNext);
  }
  // With native ids in the layout, at least one thread must have a nonzero tid.
  if (!anyTid && layout_.threadNativeId != 0)
    return Status::Fail(misfit + "no thread has a native thread id");
  return Status::Ok();
}

Status PyReader::checkFrames(Reading& rd, uint64_t frame, bool* codeSeen) {
  // Looks at up to 8 frames, skipping C-stack ones, and judges the first real frame by its code
  // object and that code's file name being a str. Returns Ok with codeSeen unchanged when the
  // chain ends or holds only skipped frames.
  for (int i = 0; frame != 0 && i < 8; ++i) {
    Window f(frameWindow(layout_));
    if (!rd.window(frame, f)) return Status::Fail("the current frame cannot be read");
    if (layout_.frameObjects && types_.frame != 0 && f.u64(layout_.obType) != types_.frame)
      return Status::Fail("a frame is not of type PyFrame_Type");
    if (layout_.cstackOwner && f.u8(layout_.frameOwner) == kOwnedByCStack) {
      frame = f.u64(layout_.framePrevious);
      continue;
    }
    Window c(codeWindow(layout_));
    if (!rd.window(f.u64(layout_.frameCode), c) || c.u64(layout_.obType) != types_.code)
      return Status::Fail("a frame's code is not of type PyCode_Type");
    uint64_t fileType = 0;
    if (types_.str != 0 && !(rd.word(c.u64(layout_.codeFilename) + layout_.obType, &fileType) &&
                             fileType == types_.str))
      return Status::Fail("a code object's file name is not a str");
    *codeSeen = true;
    return Status::Ok();
  }
  return Status::Ok();
}

Result<std::vector<PyThreadStack>> PyReader::read(const PyReadBudget& budget) {
  using R = Result<std::vector<PyThreadStack>>;
  // Each call gets its own budget, while the reader's code cache carries over between calls.
  Reading rd(*this, budget.maxBytes, budget.maxSeconds);
  uint64_t interp = 0;
  if (!rd.word(runtime_ + layout_.runtimeInterpreters, &interp))
    return R::Fail(rd.spent() ? "the read budget allows not even the interpreter list"
                              : "cannot read the interpreter list");
  if (interp == 0) return R::Fail("no interpreter (the interpreter has ended)");
  std::vector<PyThreadStack> out;
  std::unordered_set<uint64_t> interps, threads;
  // The seen sets and kMaxInterpreters bound the walks over the interpreter and thread lists.
  for (int i = 0; interp != 0 && i < kMaxInterpreters && interps.insert(interp).second; ++i) {
    uint64_t ts = 0, next = 0;
    // An unreadable thread list ends the whole walk; an unreadable next interpreter ends it only
    // after this one.
    if (!rd.word(interp + layout_.interpThreads, &ts)) break;
    if (!rd.word(interp + layout_.interpNext, &next)) next = 0;
    // A thread state that cannot be read ends its interpreter's list; the stacks gathered so far
    // are returned, not a failure.
    while (ts != 0 && static_cast<int>(out.size()) < budget.maxThreads && !rd.spent() &&
           threads.insert(ts).second) {
      Window t(threadWindow(layout_));
      if (!rd.window(ts, t)) break;
      PyThreadStack stack;
      // tid is 0 when not known.
      stack.tid = rd.tid(t);
      stack.frames = rd.frames(rd.currentFrame(t), budget.maxFramesPerThread);
      out.push_back(std::move(stack));
      ts = t.u64(layout_.threadNext);
    }
    interp = next;
  }
  return out;
}

}  // namespace vesk::probe
