// The configuration loader on arbitrary YAML: an error value, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto r = vesk::config::Parse(text);
  if (r.ok()) {
    const auto& c = r.value();
    (void)c.ResolveService("comm", "cmd line");
    if (c.Sampling.IntervalSec <= 0 || c.CooldownSec <= 0) __builtin_trap();
  }
  return 0;
}
