/*
 * Names the frames of a stopped thread in a V8 process, using the v8dbg_ constants that the binary
 * exports as symbols. Open reads those constants through Symbols and Memory, checks them against
 * the 64-bit layout that Walk hard-codes, and keeps them as a Layout. frames then follows the
 * frame-pointer chain over the copied stack. Each frame whose native name is empty or a Builtins_
 * name is tried as a JavaScript frame through one Walk per call. That Walk reads heap objects
 * through cached blocks, within a read budget whose count frames leaves in last_. Failing that,
 * the frame is named from the perf map, from its native name, or as kJitFrame.
 */
#include "probe/v8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "probe/names.h"

namespace vesk::probe {

namespace {

// The scope-info flags and slots of V8 11 (not in the metadata): the scope
// type in bits 0-3, a saved class variable (one slot) at bit 10, the function
// variable (name and slot index) in bits 12-13, an inferred name (one slot) at bit 14.
constexpr int kScopeTypeMask = 0xf;
constexpr int kSavedClassVariableBit = 10;
constexpr int kFunctionVariableShift = 12;
constexpr int kInferredNameBit = 14;
// Scope types whose scope info holds the start and end position.
constexpr int kEvalScope = 1, kScriptScope = 4;
// Context locals past this count keep their names in one hash table slot.
constexpr int64_t kMaxInlinedLocalNames = 75;
// Scope infos that claim more context locals than this are rejected, which keeps the slot index
// computed from the count small.
constexpr int64_t kMaxContextLocals = 1 << 16;
// A JavaScript function's map has JS_FUNCTION_TYPE or one of the types of its
// subclasses (class constructors, builtin constructors) just above it.
constexpr int32_t kFunctionTypeSpan = 32;
// How deep appendString follows cons, sliced and thin strings before it gives up.
constexpr int kMaxStringDepth = 8;
// Bytes of source read per step when newlines are counted, 64 KiB.
constexpr size_t kScanChunk = 64u << 10;
// Line-ends arrays longer than this are not searched.
constexpr int64_t kMaxLineEnds = 1 << 24;
// Size and alignment of a cached read block. It must be a power of two for the mask in read to
// find the block start.
constexpr size_t kBlock = 64;
// When the block cache reaches this many entries it is emptied as a whole.
constexpr size_t kMaxBlocks = 4096;

// Pairs a metadata symbol with the Layout field it fills. Open assigns through the pointer to
// member.
struct Needed {
  const char* symbol;
  int32_t V8Reader::Layout::*field;
};

using L = V8Reader::Layout;
// Every one of these must resolve and be readable, or Open fails with that symbol's name.
constexpr Needed kNeeded[] = {
    {"v8dbg_off_fp_function", &L::fpFunction},
    {"v8dbg_off_fp_context", &L::fpContext},
    {"v8dbg_HeapObjectTag", &L::heapObjectTag},
    {"v8dbg_HeapObjectTagMask", &L::heapObjectTagMask},
    {"v8dbg_SmiTag", &L::smiTag},
    {"v8dbg_SmiTagMask", &L::smiTagMask},
    {"v8dbg_class_HeapObject__map__Map", &L::mapOffset},
    {"v8dbg_class_Map__instance_type__uint16_t", &L::instanceTypeOffset},
    {"v8dbg_class_JSFunction__shared__SharedFunctionInfo", &L::fnShared},
    {"v8dbg_class_SharedFunctionInfo__name_or_scope_info__Object", &L::sfiNameOrScopeInfo},
    {"v8dbg_class_SharedFunctionInfo__script_or_debug_info__HeapObject", &L::sfiScript},
    {"v8dbg_class_SharedFunctionInfo__function_data__Object", &L::sfiFunctionData},
    {"v8dbg_class_UncompiledData__start_position__int32_t", &L::uncompiledStart},
    {"v8dbg_class_Script__name__Object", &L::scriptName},
    {"v8dbg_class_Script__source__Object", &L::scriptSource},
    {"v8dbg_class_Script__line_ends__Object", &L::scriptLineEnds},
    {"v8dbg_class_String__length__int32_t", &L::stringLength},
    {"v8dbg_class_SeqOneByteString__chars__char", &L::seqOneByteChars},
    {"v8dbg_class_SeqTwoByteString__chars__char", &L::seqTwoByteChars},
    {"v8dbg_class_ConsString__first__String", &L::consFirst},
    {"v8dbg_class_ConsString__second__String", &L::consSecond},
    {"v8dbg_class_SlicedString__parent__String", &L::slicedParent},
    {"v8dbg_class_SlicedString__offset__SMI", &L::slicedOffset},
    {"v8dbg_class_ThinString__actual__String", &L::thinActual},
    {"v8dbg_class_FixedArrayBase__length__SMI", &L::fixedArrayLength},
    {"v8dbg_class_FixedArray__data__uintptr_t", &L::fixedArrayData},
    {"v8dbg_scopeinfo_idx_first_vars", &L::scopeInfoFirstVars},
    {"v8dbg_type_JSFunction__JS_FUNCTION_TYPE", &L::typeJSFunction},
    {"v8dbg_type_SharedFunctionInfo__SHARED_FUNCTION_INFO_TYPE", &L::typeSharedFunctionInfo},
    {"v8dbg_type_ScopeInfo__SCOPE_INFO_TYPE", &L::typeScopeInfo},
    {"v8dbg_type_Script__SCRIPT_TYPE", &L::typeScript},
    {"v8dbg_type_Map__MAP_TYPE", &L::typeMap},
    {"v8dbg_type_FixedArray__FIXED_ARRAY_TYPE", &L::typeFixedArray},
    {"v8dbg_type_Oddball__ODDBALL_TYPE", &L::typeOddball},
    {"v8dbg_FirstContextType", &L::firstContextType},
    {"v8dbg_LastContextType", &L::lastContextType},
    {"v8dbg_FirstNonstringType", &L::firstNonstringType},
    {"v8dbg_StringRepresentationMask", &L::stringRepresentationMask},
    {"v8dbg_StringEncodingMask", &L::stringEncodingMask},
    {"v8dbg_OneByteStringTag", &L::oneByteTag},
    {"v8dbg_SeqStringTag", &L::seqTag},
    {"v8dbg_ConsStringTag", &L::consTag},
    {"v8dbg_SlicedStringTag", &L::slicedTag},
    {"v8dbg_ThinStringTag", &L::thinTag},
};

// The uncompiled-data types: any of them holds a start position.
constexpr const char* kUncompiledTypes[] = {
    "v8dbg_type_UncompiledDataWithoutPreparseData__UNCOMPILED_DATA_WITHOUT_PREPARSE_DATA_TYPE",
    "v8dbg_type_UncompiledDataWithPreparseData__UNCOMPILED_DATA_WITH_PREPARSE_DATA_TYPE",
    "v8dbg_type_UncompiledDataWithoutPreparseDataWithJob__UNCOMPILED_DATA_WITHOUT_PREPARSE_DATA_"
    "WITH_JOB_TYPE",
    "v8dbg_type_UncompiledDataWithPreparseDataAndJob__UNCOMPILED_DATA_WITH_PREPARSE_DATA_AND_JOB_"
    "TYPE",
};

// Reads the int32 stored at the symbol's address in the target. Either a missing symbol or an
// unreadable address fails with the symbol named.
Result<int32_t> constant(Memory& mem, Symbols& syms, const char* symbol) {
  std::optional<uint64_t> at = syms.address(symbol);
  if (!at) return Result<int32_t>::Fail(std::string("no symbol ") + symbol);
  int32_t v = 0;
  if (!mem.read(*at, &v, sizeof v))
    return Result<int32_t>::Fail(std::string("cannot read ") + symbol);
  return v;
}

// Rejects metadata that breaks what Walk relies on. It checks the tag values behind isHeap, a map
// word at offset 0, and frame slots that are multiples of 8 between 8 and 128 bytes below fp. It
// also checks field offsets in 1..4096 and a first-vars index of 3. Instance types must be
// positive and leave kFunctionTypeSpan of room below 0xffff.
Status fits(const L& m, const std::vector<int32_t>& uncompiled) {
  auto fail = [](const std::string& why) {
    return Status::Fail("V8 metadata does not fit: " + why);
  };
  if (m.heapObjectTag != 1 || m.heapObjectTagMask != 3 || m.smiTag != 0 || m.smiTagMask != 1)
    return fail("tagging");
  if (m.mapOffset != 0) return fail("map offset");
  for (int32_t off : {m.fpFunction, m.fpContext})
    if (off > -8 || off < -128 || off % 8 != 0) return fail("frame slot offset");
  for (int32_t off :
       {m.instanceTypeOffset, m.fnShared, m.sfiNameOrScopeInfo, m.sfiScript, m.sfiFunctionData,
        m.uncompiledStart, m.scriptName, m.scriptSource, m.scriptLineEnds, m.stringLength,
        m.seqOneByteChars, m.seqTwoByteChars, m.consFirst, m.consSecond, m.slicedParent,
        m.slicedOffset, m.thinActual, m.fixedArrayLength, m.fixedArrayData})
    if (off <= 0 || off > 4096) return fail("field offset");
  if (m.scopeInfoFirstVars != 3) return fail("scope info layout");
  for (int32_t t : {m.typeJSFunction, m.typeSharedFunctionInfo, m.typeScopeInfo, m.typeScript,
                    m.typeMap, m.typeFixedArray, m.typeOddball, m.firstContextType,
                    m.lastContextType, m.firstNonstringType})
    if (t <= 0 || t > 0xffff - kFunctionTypeSpan) return fail("instance type");
  for (int32_t t : uncompiled)
    if (t <= 0 || t > 0xffff) return fail("instance type");
  if (m.firstContextType > m.lastContextType) return fail("context types");
  if (m.stringRepresentationMask <= 0 || m.stringEncodingMask <= 0) return fail("string tags");
  return Status::Ok();
}

// rfind starting at position 0 can only match at the start, so this is a prefix test.
bool hasBuiltinPrefix(std::string_view name) { return name.rfind("Builtins_", 0) == 0; }

// Encodes one code point as 1 to 4 UTF-8 bytes without validating it. For example, 0xe9 becomes
// 0xc3 0xa9. The callers pass bytes or decoded UTF-16, so the input is at most 0x10ffff.
void appendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xc0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xe0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    *out += static_cast<char>(0xf0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    *out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Returns false on an empty string, so a field like "::" is not taken as a number.
bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// V8 names its code in perf maps "<Tag>:<mark><function> <file>:<line>:<column>",
// the mark telling the tier; that becomes "<function>  <file>:<line>". Other names
// stay as they are.
std::string perfMapName(const std::string& name) {
  // Trace of "JS:*foo /a/b.js:10:5": the tag "JS" is all letters and the mark '*' is dropped. The
  // last space splits off "foo" and "/a/b.js:10:5". Both trailing fields are digits, so the result
  // is "foo  /a/b.js:10".
  size_t colon = name.find(':');
  if (colon == std::string::npos || colon == 0) return name;
  for (size_t i = 0; i < colon; ++i)
    if (!((name[i] >= 'A' && name[i] <= 'Z') || (name[i] >= 'a' && name[i] <= 'z'))) return name;
  std::string_view rest = std::string_view(name).substr(colon + 1);
  if (!rest.empty() && std::string_view("*~^+").find(rest[0]) != std::string_view::npos)
    rest.remove_prefix(1);
  size_t space = rest.rfind(' ');
  if (space == std::string_view::npos) return name;
  std::string_view function = rest.substr(0, space), where = rest.substr(space + 1);
  size_t c2 = where.rfind(':');
  if (c2 == std::string_view::npos || !allDigits(where.substr(c2 + 1))) return name;
  // When c2 is 0, c2 - 1 wraps and rfind searches the whole string. The c2 == 0 test below is what
  // rejects that case.
  size_t c1 = where.rfind(':', c2 - 1);
  if (c2 == 0 || c1 == std::string_view::npos || !allDigits(where.substr(c1 + 1, c2 - c1 - 1)))
    return name;
  // A name like "JS:~ /a.js:1:1" leaves an empty function part, which is shown as "(anonymous)".
  std::string out(function.empty() ? std::string_view("(anonymous)") : function);
  out += "  ";
  out += where.substr(0, c2);
  return out;
}

// One walk over one stopped stack. Objects do not move while the thread is stopped,
// so what was read about an address holds for the whole walk.
class Walk {
 public:
  // Holds references only, so the layout, stack copy and heap must outlive the walk. cost collects
  // the reads this walk makes.
  Walk(const L& m, const StackCopy& stack, Memory& heap, V8Reader::WalkCost* cost)
      : m_(m), stack_(stack), heap_(heap), cost_(cost) {}

  // The bounds test subtracts before it compares, so an address near the top of the range cannot
  // overflow. Any slot outside the copy fails, and that ends the frame walk.
  bool slot(uint64_t addr, uint64_t* out) const {
    if (addr < stack_.base || addr - stack_.base > stack_.bytes.size() ||
        stack_.bytes.size() - (addr - stack_.base) < 8)
      return false;
    std::memcpy(out, stack_.bytes.data() + (addr - stack_.base), 8);
    return true;
  }

  // "<function>  <file>:<line>" for the JavaScript frame at fp; nullopt when the
  // frame's slots do not hold a context and a function that check out.
  std::optional<std::string> jsFrame(uint64_t fp) {
    uint64_t context = 0, function = 0;
    if (!slot(fp + m_.fpContext, &context) || !slot(fp + m_.fpFunction, &function))
      return std::nullopt;
    // The context slot is tested first because a context type is a cheap filter that the slots of
    // non-JavaScript frames rarely pass.
    if (!isHeap(context) || !isHeap(function)) return std::nullopt;
    const int32_t contextType = typeOf(context);
    if (contextType < m_.firstContextType || contextType > m_.lastContextType) return std::nullopt;
    auto cached = frames_.find(function);
    // Results are cached per function object, failures included, so a function that is repeated
    // down the stack is read only once.
    if (cached != frames_.end()) return cached->second;
    std::optional<std::string> name = readFunction(function);
    if (frames_.size() < 4096) frames_.emplace(function, name);
    return name;
  }

 private:
  bool isHeap(uint64_t v) const {
    return (v & static_cast<uint64_t>(m_.heapObjectTagMask)) ==
           static_cast<uint64_t>(m_.heapObjectTag);
  }
  // A Smi of a 64-bit build: the value in the upper half, the lower half zero.
  static bool isSmi(uint64_t v) { return (v & 0xffffffffu) == 0; }
  // The cast to int32_t keeps the sign. For example, 0x0000000500000000 gives 5 and
  // 0xffffffff00000000 gives -1.
  static int64_t smi(uint64_t v) { return static_cast<int32_t>(v >> 32); }
  // Tagged pointers carry heapObjectTag in their low bits; subtracting it gives the object's real
  // address.
  uint64_t untag(uint64_t obj) const { return obj - static_cast<uint64_t>(m_.heapObjectTag); }

  // Small reads go through aligned blocks kept for the walk: neighbouring fields
  // of an object cost one read, and an aligned block never crosses a page, so it
  // fails only where the object itself cannot be read.
  bool read(uint64_t addr, void* out, size_t n) {
    // Rejects ranges that wrap past the top of the address space.
    if (addr + n < addr) return false;
    // Large reads go straight to memory uncached and count as a single read.
    if (n > 2 * kBlock) return fetch(addr, out, n);
    auto* dst = static_cast<uint8_t*>(out);
    while (n > 0) {
      // Example with addr 0x1234 and n 16: the block starts at 0x1200 at offset 52. Only 12 bytes
      // come from this block and the remaining 4 come from the block at 0x1240.
      const uint64_t start = addr & ~static_cast<uint64_t>(kBlock - 1);
      const uint8_t* block = blockAt(start);
      if (block == nullptr) return false;
      const size_t take = std::min(n, kBlock - static_cast<size_t>(addr - start));
      std::memcpy(dst, block + (addr - start), take);
      dst += take;
      addr += take;
      n -= take;
    }
    return true;
  }
  // A failed block is cached as empty so it is never fetched again in this walk. The returned
  // pointer is only good until the next blockAt call, which may clear the cache.
  const uint8_t* blockAt(uint64_t start) {
    auto it = blocks_.find(start);
    if (it != blocks_.end()) return it->second ? it->second->data() : nullptr;
    std::optional<std::array<uint8_t, kBlock>> block(std::in_place);
    if (!fetch(start, block->data(), kBlock)) block.reset();
    if (blocks_.size() >= kMaxBlocks) blocks_.clear();
    auto& kept = blocks_[start];
    kept = block;
    return kept ? kept->data() : nullptr;
  }
  bool fetch(uint64_t addr, void* out, size_t n) {
    // Once the budget is spent every fetch fails, so the rest of the walk degrades to missing
    // names instead of costing more. A read is counted before it is tried, so failed reads count
    // too.
    if (cost_->reads >= V8Reader::kMaxReadsPerWalk) return false;
    ++cost_->reads;
    cost_->bytes += n;
    return heap_.read(addr, out, n);
  }
  // Reads the 8-byte word at offset inside the object.
  bool field(uint64_t obj, int32_t offset, uint64_t* out) {
    return read(untag(obj) + offset, out, sizeof *out);
  }

  // The instance type of a heap object whose map is a map (its own map's type is
  // MAP_TYPE); -1 when either read fails or does not check out.
  int32_t typeOf(uint64_t obj) {
    if (!isHeap(obj)) return -1;
    uint64_t map = 0;
    if (!field(obj, m_.mapOffset, &map) || !isHeap(map)) return -1;
    auto it = mapTypes_.find(map);
    if (it != mapTypes_.end()) return it->second;
    int32_t type = -1;
    uint16_t own = 0, metaType = 0;
    uint64_t meta = 0;
    if (read(untag(map) + m_.instanceTypeOffset, &own, sizeof own) &&
        field(map, m_.mapOffset, &meta) && isHeap(meta) &&
        read(untag(meta) + m_.instanceTypeOffset, &metaType, sizeof metaType) &&
        metaType == m_.typeMap)
      type = own;
    if (mapTypes_.size() < 4096) mapTypes_.emplace(map, type);
    return type;
  }

  // String instance types are all those below firstNonstringType.
  bool isString(int32_t type) const { return type >= 0 && type < m_.firstNonstringType; }

  bool stringLength(uint64_t str, int64_t* len) {
    int32_t n = 0;
    if (!read(untag(str) + m_.stringLength, &n, sizeof n) || n < 0) return false;
    *len = n;
    return true;
  }

  // Appends the characters [start, start+count) of the string str as UTF-8, up to
  // kMaxName+1 bytes in all (enough to tell a name was cut).
  bool appendString(uint64_t str, int64_t start, int64_t count, std::string* out, int depth) {
    if (depth > kMaxStringDepth) return false;
    const int32_t type = typeOf(str);
    int64_t len = 0;
    if (!isString(type) || !stringLength(str, &len)) return false;
    // The test is written as count > len - start so that start + count cannot overflow.
    if (start < 0 || count < 0 || start > len || count > len - start) return false;
    // room is the number of bytes left before out passes kMaxName + 1. The take below limits
    // characters, not encoded bytes.
    const size_t room = kMaxName + 1 - std::min(out->size(), kMaxName + 1);
    // Nothing left to append, or no room, counts as success, so a cut name is still returned.
    if (count == 0 || room == 0) return true;
    const int32_t rep = type & m_.stringRepresentationMask;
    const bool oneByte = (type & m_.stringEncodingMask) == m_.oneByteTag;
    if (rep == m_.seqTag) {
      const size_t take = std::min(static_cast<size_t>(count), room);
      if (oneByte) {
        std::string bytes(take, '\0');
        if (!read(untag(str) + m_.seqOneByteChars + start, bytes.data(), take)) return false;
        for (unsigned char c : bytes) appendUtf8(c, out);
        return true;
      }
      // Two-byte strings are UTF-16. A high surrogate that is followed by a low one combines:
      // 0xd83d 0xde00 gives 0x1f600. A lone surrogate, or one split at the take boundary, becomes
      // U+FFFD.
      std::vector<uint16_t> units(take);
      if (!read(untag(str) + m_.seqTwoByteChars + 2 * start, units.data(), 2 * take)) return false;
      for (size_t i = 0; i < units.size(); ++i) {
        uint32_t cp = units[i];
        if (cp >= 0xd800 && cp < 0xdc00 && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
            units[i + 1] < 0xe000) {
          cp = 0x10000 + ((cp - 0xd800) << 10) + (units[i + 1] - 0xdc00);
          ++i;
        } else if (cp >= 0xd800 && cp < 0xe000) {
          cp = 0xfffd;
        }
        appendUtf8(cp, out);
      }
      return true;
    }
    // Splits the range at the first part's length. With a first part of length 3, start 1 and
    // count 4 (end 5), the first part gives [1,3) and the second part gives [0,2).
    if (rep == m_.consTag) {
      uint64_t first = 0, second = 0;
      int64_t firstLen = 0;
      if (!field(str, m_.consFirst, &first) || !field(str, m_.consSecond, &second) ||
          !isString(typeOf(first)) || !stringLength(first, &firstLen) || firstLen > len)
        return false;
      const int64_t end = start + count;
      if (start < firstLen &&
          !appendString(first, start, std::min(end, firstLen) - start, out, depth + 1))
        return false;
      if (end > firstLen) {
        const int64_t from = std::max(start, firstLen) - firstLen;
        return appendString(second, from, end - firstLen - from, out, depth + 1);
      }
      return true;
    }
    // A slice is a window into its parent starting at a Smi offset. The recursive call checks the
    // shifted range against the parent's length.
    if (rep == m_.slicedTag) {
      uint64_t parent = 0, offset = 0;
      if (!field(str, m_.slicedParent, &parent) || !field(str, m_.slicedOffset, &offset) ||
          !isSmi(offset) || smi(offset) < 0)
        return false;
      return appendString(parent, smi(offset) + start, count, out, depth + 1);
    }
    if (rep == m_.thinTag) {
      uint64_t actual = 0;
      if (!field(str, m_.thinActual, &actual)) return false;
      return appendString(actual, start, count, out, depth + 1);
    }
    return false;  // external strings live outside the heap
  }

  // Reads the whole string. Its length was checked above, and appendString stops after about
  // kMaxName bytes.
  std::optional<std::string> string(uint64_t str) {
    int64_t len = 0;
    if (!isString(typeOf(str)) || !stringLength(str, &len)) return std::nullopt;
    std::string raw;
    if (!appendString(str, 0, len, &raw, 0)) return std::nullopt;
    return printableName(raw);
  }

  // position stays -1 when no start is known, and readFunction then prints no line.
  struct Function {
    std::string name;
    int64_t position = -1;
  };

  // Name and start position from a compiled function's scope info; false when a
  // slot does not hold what this layout puts there.
  bool fromScopeInfo(uint64_t info, Function* fn) {
    // After the map come three Smi words: flags in the first and the context local count in the
    // third. first is the word after the local names and their infos. With 2 locals it is 3+2+2 =
    // 7; with 80 locals the names share one slot, giving 3+1+80 = 84. The six words read from
    // there cover at most 1+2+1+2 optional slots.
    uint64_t head[3];
    if (!read(untag(info) + 8, head, sizeof head)) return false;
    for (uint64_t v : head)
      if (!isSmi(v)) return false;
    const int64_t flags = smi(head[0]), locals = smi(head[2]);
    if (flags < 0 || locals < 0 || locals > kMaxContextLocals) return false;
    const int64_t first =
        m_.scopeInfoFirstVars + (locals < kMaxInlinedLocalNames ? locals : 1) + locals;
    uint64_t tail[6];
    if (!read(untag(info) + 8 + 8 * static_cast<uint64_t>(first), tail, sizeof tail)) return false;
    size_t at = 0;
    if (flags & (1 << kSavedClassVariableBit)) ++at;
    std::optional<std::string> name, inferred;
    // The function variable is a name slot followed by a Smi slot. A Smi 0 in the name slot means
    // the function has no name.
    if ((flags >> kFunctionVariableShift) & 3) {
      if (!isSmi(tail[at + 1])) return false;
      if (!(isSmi(tail[at]) && smi(tail[at]) == 0)) {
        name = string(tail[at]);
        if (!name) return false;
      }
      at += 2;
    }
    // The inferred name is either a string or an oddball, meaning none; anything else means this
    // is not the expected layout.
    if (flags & (1 << kInferredNameBit)) {
      const int32_t type = typeOf(tail[at]);
      if (isString(type)) {
        inferred = string(tail[at]);
        if (!inferred) return false;
      } else if (type != m_.typeOddball) {
        return false;
      }
      ++at;
    }
    const int64_t scope = flags & kScopeTypeMask;
    // Scope types 1 through 4 are accepted here as a numeric range.
    if (scope >= kEvalScope && scope <= kScriptScope) {
      if (!isSmi(tail[at]) || !isSmi(tail[at + 1])) return false;
      const int64_t start = smi(tail[at]), end = smi(tail[at + 1]);
      if (start < 0 || end < start) return false;
      fn->position = start;
    }
    // The function variable's name wins unless it is empty; otherwise the inferred name is used,
    // or "".
    fn->name = name && !name->empty() ? *name : inferred ? *inferred : "";
    return true;
  }

  // A scope info gives both name and position and returns here. A string name or Smi 0 goes on to
  // take the start position from uncompiled function data, when there is any.
  bool function(uint64_t sfi, Function* fn) {
    uint64_t nameOrInfo = 0;
    if (!field(sfi, m_.sfiNameOrScopeInfo, &nameOrInfo)) return false;
    if (isSmi(nameOrInfo)) {
      if (smi(nameOrInfo) != 0) return false;  // the only Smi here: no name
    } else {
      const int32_t type = typeOf(nameOrInfo);
      if (type == m_.typeScopeInfo) return fromScopeInfo(nameOrInfo, fn);
      if (!isString(type)) return false;
      std::optional<std::string> name = string(nameOrInfo);
      if (!name) return false;
      fn->name = *name;
    }
    uint64_t data = 0;
    if (field(sfi, m_.sfiFunctionData, &data)) {
      const int32_t type = typeOf(data);
      int32_t start = 0;
      // Any type between the smallest and largest uncompiled-data type counts here.
      if (type >= m_.typeUncompiledFirst && type <= m_.typeUncompiledLast &&
          read(untag(data) + m_.uncompiledStart, &start, sizeof start) && start >= 0)
        fn->position = start;
    }
    return true;
  }

  // The 1-based line of a source position, or 0 when it cannot be told.
  int64_t line(uint64_t script, int64_t position) {
    uint64_t ends = 0;
    if (field(script, m_.scriptLineEnds, &ends) && typeOf(ends) == m_.typeFixedArray) {
      uint64_t lenWord = 0;
      if (!field(ends, m_.fixedArrayLength, &lenWord) || !isSmi(lenWord)) return 0;
      const int64_t n = smi(lenWord);
      if (n <= 0 || n > kMaxLineEnds) return 0;
      int64_t lo = 0, hi = n;  // first line whose end is at or after position
      while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        uint64_t end = 0;
        if (!read(untag(ends) + m_.fixedArrayData + 8 * static_cast<uint64_t>(mid), &end, 8) ||
            !isSmi(end))
          return 0;
        if (smi(end) < position) {
          lo = mid + 1;
        } else {
          hi = mid;
        }
      }
      return lo < n ? lo + 1 : 0;
    }
    // Without a line-ends array the lines are counted in the source itself.
    return lineFromSource(script, position);
  }

  int64_t lineFromSource(uint64_t script, int64_t position) {
    uint64_t source = 0;
    int64_t len = 0;
    if (!field(script, m_.scriptSource, &source)) return 0;
    const int32_t type = typeOf(source);
    if (!isString(type) || (type & m_.stringRepresentationMask) != m_.seqTag ||
        !stringLength(source, &len) || position > len)
      return 0;
    const bool oneByte = (type & m_.stringEncodingMask) == m_.oneByteTag;
    const size_t width = oneByte ? 1 : 2;
    if (static_cast<size_t>(position) * width > V8Reader::kMaxSourceScan) return 0;
    const uint64_t chars = untag(source) + (oneByte ? m_.seqOneByteChars : m_.seqTwoByteChars);
    int64_t lines = 1;
    std::vector<uint8_t> chunk;
    for (size_t done = 0; done < static_cast<size_t>(position) * width;) {
      const size_t n = std::min(kScanChunk, static_cast<size_t>(position) * width - done);
      chunk.resize(n);
      if (!read(chars + done, chunk.data(), n)) return 0;
      for (size_t i = 0; i + width <= n; i += width)
        if (chunk[i] == '\n' && (oneByte || chunk[i + 1] == 0)) ++lines;
      done += n;
    }
    return lines;
  }

  // Accepts JS_FUNCTION_TYPE and the kFunctionTypeSpan types just above it. It builds "name
  // file:line", dropping the file when the script or its name cannot be read or is empty, and the
  // line when it is 0.
  std::optional<std::string> readFunction(uint64_t function) {
    const int32_t fnType = typeOf(function);
    if (fnType < m_.typeJSFunction || fnType >= m_.typeJSFunction + kFunctionTypeSpan)
      return std::nullopt;
    uint64_t sfi = 0;
    if (!field(function, m_.fnShared, &sfi) || typeOf(sfi) != m_.typeSharedFunctionInfo)
      return std::nullopt;
    Function fn;
    if (!this->function(sfi, &fn)) return std::nullopt;
    std::string out = fn.name.empty() ? "(anonymous)" : fn.name;
    uint64_t script = 0, name = 0;
    if (field(sfi, m_.sfiScript, &script) && typeOf(script) == m_.typeScript &&
        field(script, m_.scriptName, &name)) {
      std::optional<std::string> file = string(name);
      if (file && !file->empty()) {
        out += "  ";
        out += *file;
        const int64_t at = fn.position >= 0 ? line(script, fn.position) : 0;
        if (at > 0) out += ":" + std::to_string(at);
      }
    }
    return out;
  }

  const L& m_;
  const StackCopy& stack_;
  Memory& heap_;
  V8Reader::WalkCost* cost_;
  // Caches live only as long as the Walk, which is sound because the thread stays stopped for the
  // whole walk.
  std::unordered_map<uint64_t, std::optional<std::array<uint8_t, kBlock>>> blocks_;
  std::unordered_map<uint64_t, int32_t> mapTypes_;
  std::unordered_map<uint64_t, std::optional<std::string>> frames_;
};

}  // namespace

// Walk assumes 8-byte tagged values and pointers and a Smi shift of 31, so that a Smi's value sits
// in the upper 32 bits. Any other build is refused before the rest of the constants are read.
Result<V8Reader> V8Reader::Open(Memory& mem, Symbols& syms) {
  for (const char* symbol : {"v8dbg_TaggedSize", "v8dbg_SystemPointerSize"}) {
    Result<int32_t> v = constant(mem, syms, symbol);
    if (!v) return Result<V8Reader>::Fail(v.error());
    if (*v != 8) return Result<V8Reader>::Fail(std::string("V8 metadata does not fit: ") + symbol);
  }
  Result<int32_t> smiShift = constant(mem, syms, "v8dbg_SmiShiftSize");
  if (!smiShift) return Result<V8Reader>::Fail(smiShift.error());
  if (*smiShift != 31) return Result<V8Reader>::Fail("V8 metadata does not fit: Smi shift");
  Layout m;
  for (const Needed& n : kNeeded) {
    Result<int32_t> v = constant(mem, syms, n.symbol);
    if (!v) return Result<V8Reader>::Fail(v.error());
    m.*n.field = *v;
  }
  std::vector<int32_t> uncompiled;
  for (const char* symbol : kUncompiledTypes) {
    Result<int32_t> v = constant(mem, syms, symbol);
    if (!v) return Result<V8Reader>::Fail(v.error());
    uncompiled.push_back(*v);
  }
  Status ok = fits(m, uncompiled);
  if (!ok.ok()) return Result<V8Reader>::Fail(ok);
  // The uncompiled-data types are kept as one range from the smallest to the largest of the four.
  m.typeUncompiledFirst = *std::min_element(uncompiled.begin(), uncompiled.end());
  m.typeUncompiledLast = *std::max_element(uncompiled.begin(), uncompiled.end());
  return V8Reader(m);
}

std::vector<std::string> V8Reader::frames(const Registers& regs, const StackCopy& stack,
                                          Memory& heap,
                                          const std::function<std::string(uint64_t pc)>& nativeName,
                                          const PerfMap* perfMap, int maxFrames) {
  // Reset so that last_ reports only this call's reads.
  last_ = WalkCost{};
  Walk walk(m_, stack, heap, &last_);
  std::vector<std::string> out;
  uint64_t pc = regs.pc, fp = regs.fp;
  for (int n = 0; n < maxFrames; ++n) {
    // A caller's pc is a return address, which may already lie past the code of the
    // call; the call itself is the byte before.
    const uint64_t at = n == 0 ? pc : pc - 1;
    std::string native = nativeName ? nativeName(at) : std::string();
    std::optional<std::string> name;
    // Frame slots are read only from an 8-aligned fp, and only where native code does not claim
    // the pc, apart from builtins.
    if ((fp & 7) == 0 && (native.empty() || hasBuiltinPrefix(native))) name = walk.jsFrame(fp);
    if (!name && perfMap != nullptr) {
      if (const std::string* mapped = perfMap->find(at)) name = perfMapName(*mapped);
    }
    // Each frame gets exactly one name, so the output stays aligned with the stack.
    if (!name) name = native.empty() ? std::string(kJitFrame) : printableName(native);
    out.push_back(std::move(*name));

    uint64_t callerFp = 0, ret = 0;
    // The chain ends at a misaligned fp or at a slot outside the stack copy.
    if ((fp & 7) != 0 || !walk.slot(fp, &callerFp) || !walk.slot(fp + 8, &ret)) break;
    // The caller's fp must be strictly higher, so each step makes progress and a loop in the chain
    // cannot repeat. A zero return address also ends the walk.
    if (callerFp <= fp || ret == 0) break;
    pc = ret;
    fp = callerFp;
  }
  return out;
}

}  // namespace vesk::probe
