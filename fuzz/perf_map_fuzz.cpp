// Perf map text as a JIT's user may write it: every lookup answers within the
// parsed ranges, with a name that is one line and bounded.
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "probe/perf_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vesk::fuzz::asText(data, size);
  vesk::probe::PerfMap map = vesk::probe::PerfMap::Parse(text, 1000);
  vesk::fuzz::check(map.entries() <= 1000);
  for (size_t i = 0; i + 8 <= size && i < 256; i += 8) {
    uint64_t pc = 0;
    std::memcpy(&pc, data + i, 8);
    for (uint64_t probe : {pc, pc & 0xffffff, uint64_t{0x1000} + (pc & 0xfff)}) {
      if (const std::string* name = map.find(probe)) {
        vesk::fuzz::check(!name->empty() && name->size() <= 4 * 512 + 3);
        vesk::fuzz::check(name->find('\n') == std::string::npos);
      }
    }
  }
  return 0;
}
