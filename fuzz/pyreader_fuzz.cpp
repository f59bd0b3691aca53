// The Python stack reader over made-up memory. Byte 0 says which symbols the target
// has (bit 0: Py_Version at 0x10008, bit 1: Py_IsNone, bit 2: PyFrame_Type); the
// rest is the target's memory from 0x10000 on, with _PyRuntime at its start and the
// type objects PyCode_Type, PyUnicode_Type, PyBytes_Type and PyFrame_Type at
// 0x10100, 0x10108, 0x10110 and 0x10118. Every read must end within its budget and
// give bounded, escaped names.
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "probe/python.h"

namespace {

using vesk::fuzz::check;

constexpr uint64_t kBase = 0x10000;

class FuzzTarget final : public vesk::probe::Memory, public vesk::probe::Symbols {
 public:
  FuzzTarget(const uint8_t* data, size_t size, uint8_t flags)
      : data_(data), size_(size), flags_(flags) {}

  bool read(uint64_t addr, void* out, size_t n) override {
    asked += n;
    if (addr < kBase || addr - kBase > size_ || size_ - (addr - kBase) < n) return false;
    std::memcpy(out, data_ + (addr - kBase), n);
    return true;
  }
  std::optional<uint64_t> address(std::string_view name) override {
    if (name == "_PyRuntime") return kBase;
    if (name == "PyCode_Type") return kBase + 0x100;
    if (name == "PyUnicode_Type") return kBase + 0x108;
    if (name == "PyBytes_Type") return kBase + 0x110;
    if (name == "PyFrame_Type" && (flags_ & 4)) return kBase + 0x118;
    if (name == "Py_Version" && (flags_ & 1)) return kBase + 8;
    if (name == "Py_IsNone" && (flags_ & 2)) return kBase + 0x120;
    return std::nullopt;
  }
  uint64_t asked = 0;

 private:
  const uint8_t* data_;
  size_t size_;
  uint8_t flags_;
};

void checkName(const std::string& s) {
  check(s.size() <= vesk::probe::kMaxPyName);
  for (unsigned char c : s) check(c >= 0x20 && c != 0x7f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzTarget target(data + 1, size - 1, data[0]);
  vesk::Result<vesk::probe::PyReader> reader = vesk::probe::PyReader::Open(target, target);
  if (!reader.ok()) {
    check(!reader.error().empty());
    return 0;
  }
  check(!reader->version().empty());
  vesk::probe::PyReadBudget budget;
  budget.maxThreads = 8;
  budget.maxFramesPerThread = 16;
  budget.maxBytes = 64u << 10;
  for (int round = 0; round < 2; ++round) {  // the second from the cache
    target.asked = 0;
    auto stacks = reader.value().read(budget);
    check(target.asked <= budget.maxBytes);
    if (!stacks.ok()) continue;
    check(stacks->size() <= 8);
    for (const vesk::probe::PyThreadStack& t : *stacks) {
      check(t.frames.size() <= 17);
      for (const vesk::probe::PyFrame& f : t.frames) {
        checkName(f.func);
        checkName(f.file);
      }
    }
  }
  return 0;
}
