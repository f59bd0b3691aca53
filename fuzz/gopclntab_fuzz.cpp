// The Go function table reader. Byte 0 picks how the rest is used: as a whole ELF
// file, or as the bytes of a .gopclntab section that the target wraps in a small
// ELF image loaded at kBase. Frames are looked up at pcs spread over the image and
// must stay bounded and on one line.
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "probe/gopclntab.h"

namespace {

using vesk::fuzz::check;

constexpr uint64_t kBase = 0x400000;

template <class T>
void put(std::vector<uint8_t>& b, size_t off, T v) {
  std::memcpy(b.data() + off, &v, sizeof v);
}

// ELF64 header, one read-only PT_LOAD of the whole file at kBase, and the section
// headers of .gopclntab (the input) and .shstrtab.
std::vector<uint8_t> wrap(const uint8_t* data, size_t size) {
  static const char names[] = "\0.gopclntab\0.shstrtab";
  const size_t tab = 0x1000, strs = tab + size, shoff = (strs + sizeof names + 7) & ~size_t{7};
  std::vector<uint8_t> b(shoff + 3 * 64);
  std::memcpy(b.data(),
              "\x7f"
              "ELF\x02\x01\x01",
              7);
  put<uint16_t>(b, 0x10, 2);
  put<uint16_t>(b, 0x12, 62);
  put<uint64_t>(b, 0x20, 0x40);
  put<uint64_t>(b, 0x28, shoff);
  put<uint16_t>(b, 0x36, 56);
  put<uint16_t>(b, 0x38, 1);
  put<uint16_t>(b, 0x3a, 64);
  put<uint16_t>(b, 0x3c, 3);
  put<uint16_t>(b, 0x3e, 2);
  put<uint32_t>(b, 0x40, 1);  // PT_LOAD, r
  put<uint32_t>(b, 0x44, 4);
  put<uint64_t>(b, 0x50, kBase);
  put<uint64_t>(b, 0x60, b.size());
  put<uint64_t>(b, 0x68, b.size());
  if (size > 0) std::memcpy(b.data() + tab, data, size);
  std::memcpy(b.data() + strs, names, sizeof names);
  const size_t s1 = shoff + 64, s2 = shoff + 128;
  put<uint32_t>(b, s1, 1);
  put<uint32_t>(b, s1 + 4, 1);  // SHT_PROGBITS
  put<uint64_t>(b, s1 + 16, kBase + tab);
  put<uint64_t>(b, s1 + 24, tab);
  put<uint64_t>(b, s1 + 32, size);
  put<uint32_t>(b, s2, 12);
  put<uint32_t>(b, s2 + 4, 3);  // SHT_STRTAB
  put<uint64_t>(b, s2 + 24, strs);
  put<uint64_t>(b, s2 + 32, sizeof names);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> file =
      data[0] & 1 ? wrap(data + 1, size - 1) : std::vector<uint8_t>(data + 1, data + size);
  vesk::Result<vesk::probe::GoTable> t = vesk::probe::GoTable::Parse(file);
  if (!t.ok()) {
    check(!t.error().empty());
    return 0;
  }
  check(t->goVersion().size() <= 8);
  for (uint64_t pc = kBase; pc < kBase + 0x1100 + file.size(); pc += 7) {
    std::vector<vesk::probe::GoFrame> frames = t->frames(pc);
    check(frames.size() <= vesk::probe::GoTable::kMaxInlineDepth + 1);
    for (const auto& f : frames) {
      check(f.func.size() <= 4 * 512 + 3 && f.file.size() <= 4 * 512 + 3);
      check(f.func.find('\n') == std::string::npos && f.file.find('\n') == std::string::npos);
    }
  }
  return 0;
}
