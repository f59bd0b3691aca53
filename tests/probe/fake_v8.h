#pragma once

// A made-up V8 target for reader tests and fuzzing: node 20's post-mortem metadata
// served at made-up symbol addresses, and a small heap of objects laid out as
// node 20 lays them out (64-bit, no pointer compression), built object by object.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/target.h"

namespace vesk::probe::testing {

// The metadata values of node 20 (V8 11.3) that the reader needs.
inline std::vector<std::pair<std::string, int32_t>> node20Metadata() {
  return {
      {"v8dbg_ConsStringTag", 1},
      {"v8dbg_FirstContextType", 205},
      {"v8dbg_FirstNonstringType", 128},
      {"v8dbg_HeapObjectTag", 1},
      {"v8dbg_HeapObjectTagMask", 3},
      {"v8dbg_LastContextType", 214},
      {"v8dbg_OneByteStringTag", 8},
      {"v8dbg_SeqStringTag", 0},
      {"v8dbg_SlicedStringTag", 3},
      {"v8dbg_SmiShiftSize", 31},
      {"v8dbg_SmiTag", 0},
      {"v8dbg_SmiTagMask", 1},
      {"v8dbg_StringEncodingMask", 8},
      {"v8dbg_StringRepresentationMask", 7},
      {"v8dbg_SystemPointerSize", 8},
      {"v8dbg_TaggedSize", 8},
      {"v8dbg_ThinStringTag", 5},
      {"v8dbg_class_ConsString__first__String", 16},
      {"v8dbg_class_ConsString__second__String", 24},
      {"v8dbg_class_FixedArrayBase__length__SMI", 8},
      {"v8dbg_class_FixedArray__data__uintptr_t", 16},
      {"v8dbg_class_HeapObject__map__Map", 0},
      {"v8dbg_class_JSFunction__shared__SharedFunctionInfo", 24},
      {"v8dbg_class_Map__instance_type__uint16_t", 12},
      {"v8dbg_class_Script__line_ends__Object", 56},
      {"v8dbg_class_Script__name__Object", 16},
      {"v8dbg_class_Script__source__Object", 8},
      {"v8dbg_class_SeqOneByteString__chars__char", 16},
      {"v8dbg_class_SeqTwoByteString__chars__char", 16},
      {"v8dbg_class_SharedFunctionInfo__function_data__Object", 8},
      {"v8dbg_class_SharedFunctionInfo__name_or_scope_info__Object", 16},
      {"v8dbg_class_SharedFunctionInfo__script_or_debug_info__HeapObject", 32},
      {"v8dbg_class_SlicedString__offset__SMI", 24},
      {"v8dbg_class_SlicedString__parent__String", 16},
      {"v8dbg_class_String__length__int32_t", 12},
      {"v8dbg_class_ThinString__actual__String", 16},
      {"v8dbg_class_UncompiledData__start_position__int32_t", 16},
      {"v8dbg_off_fp_context", -8},
      {"v8dbg_off_fp_function", -16},
      {"v8dbg_scopeinfo_idx_first_vars", 3},
      {"v8dbg_type_FixedArray__FIXED_ARRAY_TYPE", 175},
      {"v8dbg_type_JSFunction__JS_FUNCTION_TYPE", 2066},
      {"v8dbg_type_Map__MAP_TYPE", 255},
      {"v8dbg_type_Oddball__ODDBALL_TYPE", 131},
      {"v8dbg_type_ScopeInfo__SCOPE_INFO_TYPE", 261},
      {"v8dbg_type_Script__SCRIPT_TYPE", 167},
      {"v8dbg_type_SharedFunctionInfo__SHARED_FUNCTION_INFO_TYPE", 262},
      {"v8dbg_type_UncompiledDataWithPreparseDataAndJob__UNCOMPILED_DATA_WITH_PREPARSE_DATA_AND_"
       "JOB_TYPE",
       221},
      {"v8dbg_type_UncompiledDataWithPreparseData__UNCOMPILED_DATA_WITH_PREPARSE_DATA_TYPE", 220},
      {"v8dbg_type_UncompiledDataWithoutPreparseDataWithJob__UNCOMPILED_DATA_WITHOUT_PREPARSE_DATA_"
       "WITH_JOB_TYPE",
       223},
      {"v8dbg_type_UncompiledDataWithoutPreparseData__UNCOMPILED_DATA_WITHOUT_PREPARSE_DATA_TYPE",
       222},
  };
}

// Bytes at made-up addresses; a read must fall wholly inside one region.
class FakeMemory final : public Memory {
 public:
  void map(uint64_t base, std::vector<uint8_t> bytes) {
    regions_.emplace_back(base, std::move(bytes));
  }
  bool read(uint64_t addr, void* out, size_t n) override {
    ++reads;
    for (const auto& [base, bytes] : regions_) {
      if (addr >= base && addr - base <= bytes.size() && bytes.size() - (addr - base) >= n) {
        std::memcpy(out, bytes.data() + (addr - base), n);
        return true;
      }
    }
    return false;
  }
  int reads = 0;

 private:
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>> regions_;
};

class FakeSymbols final : public Symbols {
 public:
  std::optional<uint64_t> address(std::string_view name) override {
    auto it = at.find(name);
    if (it == at.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, uint64_t, std::less<>> at;
};

inline constexpr uint64_t kMetadataBase = 0x10000;

// Lays the values out as 32-bit constants at kMetadataBase with a symbol for each.
inline void serveMetadata(const std::vector<std::pair<std::string, int32_t>>& values,
                          FakeMemory* mem, FakeSymbols* syms) {
  std::vector<uint8_t> bytes(values.size() * 4);
  for (size_t i = 0; i < values.size(); ++i) {
    std::memcpy(bytes.data() + 4 * i, &values[i].second, 4);
    syms->at[values[i].first] = kMetadataBase + 4 * i;
  }
  mem->map(kMetadataBase, std::move(bytes));
}

// A heap at kBase in node 20's layout. Objects are tagged pointers (address + 1).
class FakeHeap {
 public:
  static constexpr uint64_t kBase = 0x200000000;
  // Instance types and scope-info flags of node 20.
  static constexpr int kMapType = 255, kOneByteInternalized = 8, kTwoByteSeq = 32, kCons = 33,
                       kFixedArray = 175, kOddball = 131, kScopeInfo = 261, kScript = 167,
                       kShared = 262, kFunction = 2066, kContext = 205;
  static constexpr int64_t kFunctionScope = 2, kNamed = 3 << 12, kInferred = 1 << 14;

  static uint64_t smi(int64_t v) { return static_cast<uint64_t>(v) << 32; }

  FakeHeap() {
    meta_ = alloc(10);
    put(meta_, 0, &meta_, 8);
    set16(meta_, 12, kMapType);
    undefined_ = object(kOddball, 6);
  }

  // A new object of `words` zeroed words after its map word, of the given type.
  uint64_t object(int type, size_t words) {
    uint64_t obj = alloc(words + 1);
    set(obj, 0, mapOf(type));
    objects.push_back(obj);
    return obj;
  }
  std::vector<uint64_t> objects;  // every object but the maps
  uint64_t mapOf(int type) {
    auto it = maps_.find(type);
    if (it != maps_.end()) return it->second;
    uint64_t map = alloc(10);
    put(map, 0, &meta_, 8);
    set16(map, 12, static_cast<uint16_t>(type));
    return maps_[type] = map;
  }
  uint64_t undefined() const { return undefined_; }

  uint64_t string(std::string_view s) {
    uint64_t str = object(kOneByteInternalized, 2 + (s.size() + 7) / 8);
    set32(str, 12, static_cast<uint32_t>(s.size()));
    std::memcpy(bytes.data() + (str - 1 - kBase) + 16, s.data(), s.size());
    strings.emplace_back(s);
    return str;
  }
  uint64_t twoByte(std::u16string_view s) {
    uint64_t str = object(kTwoByteSeq, 2 + (2 * s.size() + 7) / 8);
    set32(str, 12, static_cast<uint32_t>(s.size()));
    std::memcpy(bytes.data() + (str - 1 - kBase) + 16, s.data(), 2 * s.size());
    return str;
  }
  uint64_t cons(uint64_t first, uint64_t second, uint32_t length) {
    uint64_t str = object(kCons, 3);
    set32(str, 12, length);
    set(str, 16, first);
    set(str, 24, second);
    return str;
  }
  uint64_t fixedArray(const std::vector<uint64_t>& items) {
    uint64_t arr = object(kFixedArray, 1 + items.size());
    set(arr, 8, smi(static_cast<int64_t>(items.size())));
    for (size_t i = 0; i < items.size(); ++i) set(arr, 16 + 8 * static_cast<int>(i), items[i]);
    return arr;
  }
  // A function scope without context locals: [flags, params, locals, name, slot,
  // inferred, start, end].
  uint64_t scopeInfo(int64_t flags, uint64_t name, uint64_t inferred, int64_t start, int64_t end) {
    uint64_t info = object(kScopeInfo, 8);
    std::vector<uint64_t> slots = {smi(flags), smi(0), smi(0)};
    if (flags & kNamed) {
      slots.push_back(name);
      slots.push_back(smi(-1));
    }
    if (flags & kInferred) slots.push_back(inferred);
    slots.push_back(smi(start));
    slots.push_back(smi(end));
    for (size_t i = 0; i < slots.size(); ++i) set(info, 8 + 8 * static_cast<int>(i), slots[i]);
    return info;
  }
  uint64_t script(uint64_t name, uint64_t source, uint64_t lineEnds) {
    uint64_t s = object(kScript, 12);
    set(s, 8, source);
    set(s, 16, name);
    set(s, 56, lineEnds);
    return s;
  }
  uint64_t shared(uint64_t nameOrScopeInfo, uint64_t script) {
    uint64_t sfi = object(kShared, 11);
    set(sfi, 8, smi(0));
    set(sfi, 16, nameOrScopeInfo);
    set(sfi, 32, script);
    return sfi;
  }
  uint64_t function(uint64_t sfi) {
    uint64_t fn = object(kFunction, 7);
    set(fn, 24, sfi);
    return fn;
  }
  uint64_t context() { return object(kContext, 3); }

  // A word of an object that is not a map; its place is kept in `slots` (except the
  // map word) for tests that scramble them.
  void set(uint64_t obj, int offset, uint64_t v) {
    put(obj, offset, &v, 8);
    if (offset != 0) slots.push_back(obj - 1 - kBase + offset);
  }
  void set32(uint64_t obj, int offset, uint32_t v) { put(obj, offset, &v, 4); }
  void set16(uint64_t obj, int offset, uint16_t v) { put(obj, offset, &v, 2); }

  std::vector<uint8_t> bytes;
  std::vector<std::string> strings;  // every one-byte string made
  std::vector<size_t> slots;         // offsets in bytes of the words set()

 private:
  uint64_t alloc(size_t words) {
    uint64_t at = kBase + bytes.size();
    bytes.resize(bytes.size() + 8 * words);
    return at + 1;
  }
  void put(uint64_t obj, int offset, const void* v, size_t n) {
    std::memcpy(bytes.data() + (obj - 1 - kBase) + offset, v, n);
  }

  uint64_t meta_ = 0, undefined_ = 0;
  std::map<int, uint64_t> maps_;
};

// A stack of frames at kBase: each frame is [function, context, caller fp, return
// address] from lower to higher addresses, fp pointing at the caller fp slot.
class FakeStack {
 public:
  static constexpr uint64_t kBase = 0x7ff000000000;
  // Appends a frame (the innermost first) and returns its fp.
  uint64_t push(uint64_t context, uint64_t function, uint64_t returnAddress) {
    const uint64_t fp = kBase + bytes.size() + 16;
    for (uint64_t w : {function, context, uint64_t{0}, returnAddress}) {
      bytes.resize(bytes.size() + 8);
      std::memcpy(bytes.data() + bytes.size() - 8, &w, 8);
    }
    if (!fps.empty()) std::memcpy(bytes.data() + (fps.back() - kBase), &fp, 8);
    fps.push_back(fp);
    return fp;
  }
  std::vector<uint8_t> bytes;
  std::vector<uint64_t> fps;
};

}  // namespace vesk::probe::testing
