#pragma once

// JavaScript frames of a stopped V8 thread (node), read from its registers, a copy
// of its stack and its heap, with the post-mortem metadata V8 builds into the binary:
// the v8dbg_* symbols, each a 32-bit constant (frame slot offsets, instance types,
// field offsets). Nothing here trusts the target: every pointer is checked against
// the type its slot must hold before it is followed, every read is bounded and may
// fail, and a frame that does not check out is never given a JavaScript name.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "probe/perf_map.h"
#include "probe/target.h"

namespace vesk::probe {

// Bytes of a thread's stack copied from base (the stack pointer at the stop)
// upwards. The bytes are the caller's and must outlive the call that takes them.
struct StackCopy {
  uint64_t base = 0;
  std::span<const uint8_t> bytes;
};

// The registers a frame-pointer walk starts from (x86-64: rip, rsp, rbp).
struct Registers {
  uint64_t pc = 0, sp = 0, fp = 0;
};

// What a frame is called when its code is JIT code and nothing names it.
inline constexpr std::string_view kJitFrame = "[V8 JIT code]";

// One V8 build's metadata, read once per target binary. Frames() reads only through
// the Memory it is given. A reader is not safe for concurrent frames() calls (it
// keeps the cost of the last walk); copies are independent.
class V8Reader {
 public:
  // Reads and checks the metadata (frame offsets, type tags, class layouts the walk
  // needs). Fails with the reason when a needed symbol is missing or a value does
  // not fit this reader: 64-bit tagged values without pointer compression, Smis in
  // the upper half of a word, and the scope-info layout of V8 11 (node 20).
  static Result<V8Reader> Open(Memory& mem, Symbols& syms);

  // The frames of one stack, innermost first, walking the frame-pointer chain from
  // regs.fp; slots are read only from the stack copy, so a frame whose slots lie
  // below the copied stack pointer (half built) is not read as JavaScript.
  // A JavaScript frame is named "<function>  <script file>:<line>": the line of the
  // function's start, from the script's line ends when V8 has computed them, else
  // by counting lines in the script's source (up to kMaxSourceScan bytes), else left
  // out; a function without a script is its name alone, an anonymous one
  // "(anonymous)". A frame that is not JavaScript, or whose objects do not check out,
  // is named by the perf map when it covers the pc (V8's "Tag:name file:line:col" as
  // "name  file:line"), else by nativeName(pc) (the caller's symbolizer; may return
  // ""), else kJitFrame. For callers, pc is the return address less one. At most maxFrames names;
  // the walk also stops where the chain leaves the stack copy or does not climb, and after
  // kMaxReadsPerWalk heap reads frames are named without the heap.
  std::vector<std::string> frames(const Registers& regs, const StackCopy& stack, Memory& heap,
                                  const std::function<std::string(uint64_t pc)>& nativeName,
                                  const PerfMap* perfMap, int maxFrames = 128);

  // The heap reads of the last frames() call and the bytes they asked for.
  struct WalkCost {
    int reads = 0;
    uint64_t bytes = 0;
  };
  WalkCost lastWalk() const { return last_; }

  static constexpr int kMaxReadsPerWalk = 4096;
  static constexpr size_t kMaxSourceScan = 1u << 20;

  // The metadata values the walk uses (offsets in bytes from an object's start).
  struct Layout {
    int32_t fpFunction = 0, fpContext = 0;
    int32_t heapObjectTag = 0, heapObjectTagMask = 0, smiTag = 0, smiTagMask = 0;
    int32_t mapOffset = 0, instanceTypeOffset = 0;
    int32_t fnShared = 0;
    int32_t sfiNameOrScopeInfo = 0, sfiScript = 0, sfiFunctionData = 0;
    int32_t uncompiledStart = 0;
    int32_t scriptName = 0, scriptSource = 0, scriptLineEnds = 0;
    int32_t stringLength = 0, seqOneByteChars = 0, seqTwoByteChars = 0;
    int32_t consFirst = 0, consSecond = 0, slicedParent = 0, slicedOffset = 0, thinActual = 0;
    int32_t fixedArrayLength = 0, fixedArrayData = 0;
    int32_t scopeInfoFirstVars = 0;
    int32_t typeJSFunction = 0, typeSharedFunctionInfo = 0, typeScopeInfo = 0, typeScript = 0;
    int32_t typeMap = 0, typeFixedArray = 0, typeOddball = 0;
    int32_t typeUncompiledFirst = 0, typeUncompiledLast = 0;
    int32_t firstContextType = 0, lastContextType = 0;
    int32_t firstNonstringType = 0, stringRepresentationMask = 0, stringEncodingMask = 0;
    int32_t oneByteTag = 0, seqTag = 0, consTag = 0, slicedTag = 0, thinTag = 0;
  };
  const Layout& layout() const { return m_; }

 private:
  explicit V8Reader(const Layout& m) : m_(m) {}

  Layout m_;
  WalkCost last_;
};

}  // namespace vesk::probe
