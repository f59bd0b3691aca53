// A V8 frame walk over a made-up stack and heap under node 20's metadata.
//
// Input: byte 0 picks the pc (a builtin, JIT code, native code) and, with byte 1,
// where fp lies in the stack; bytes 2-3 the stack's length; then the stack (from
// the stack pointer up) and the heap, mapped where the seeds' pointers expect them.
// The walk must end within its bounds and name every frame on one bounded line.
#include <cstring>
#include <string>

#include "../tests/probe/fake_v8.h"
#include "fuzz_support.h"
#include "probe/v8.h"

namespace {

using vesk::probe::testing::FakeHeap;
using vesk::probe::testing::FakeMemory;
using vesk::probe::testing::FakeStack;
using vesk::probe::testing::FakeSymbols;

vesk::probe::V8Reader& reader() {
  static vesk::probe::V8Reader* r = [] {
    FakeMemory mem;
    FakeSymbols syms;
    vesk::probe::testing::serveMetadata(vesk::probe::testing::node20Metadata(), &mem, &syms);
    auto opened = vesk::probe::V8Reader::Open(mem, syms);
    if (!opened.ok()) __builtin_trap();
    return new vesk::probe::V8Reader(opened.value());
  }();
  return *r;
}

std::string nativeOf(uint64_t pc) {
  if (pc >= 0x1000 && pc < 0x1800) return "Builtins_InterpreterEntryTrampoline";
  if (pc >= 0x1800 && pc < 0x2800) return "main";
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint64_t pcs[] = {0x1000, 0x500000000, 0x2000};
  const uint64_t pc = pcs[data[0] % 3];
  const uint64_t fp = FakeStack::kBase + 8 * (((data[0] >> 2) | (data[1] << 6)) % 512);
  const bool withPerfMap = data[0] & 1;
  size_t stackLen = data[2] | (data[3] << 8);
  data += 4;
  size -= 4;
  if (stackLen > size) stackLen = size;
  std::span<const uint8_t> stack(data, stackLen);
  FakeMemory heap;
  heap.map(FakeHeap::kBase, std::vector<uint8_t>(data + stackLen, data + size));
  static const vesk::probe::PerfMap perfMap =
      vesk::probe::PerfMap::Parse("500000000 100 JS:*work /srv/app.js:3:10\n");
  std::vector<std::string> frames =
      reader().frames({pc, FakeStack::kBase, fp}, {FakeStack::kBase, stack}, heap, nativeOf,
                      withPerfMap ? &perfMap : nullptr, 64);
  vesk::fuzz::check(!frames.empty() && frames.size() <= 64);
  vesk::fuzz::check(reader().lastWalk().reads <= vesk::probe::V8Reader::kMaxReadsPerWalk);
  for (const std::string& f : frames) {
    vesk::fuzz::check(!f.empty() && f.find('\n') == std::string::npos);
    vesk::fuzz::check(f.size() <= 2 * (4 * 512 + 3) + 32);
  }
  return 0;
}
