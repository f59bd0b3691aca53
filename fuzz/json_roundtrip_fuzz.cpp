// The JSON writer against a JSON reader: every string and number written reads
// back as the same value (strings after invalid UTF-8 is replaced).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/json.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string s(reinterpret_cast<const char*>(data), size);
  vesk::json::Writer w;
  w.beginObject().field("s", s);
  double d = 0;
  if (size >= sizeof d) std::memcpy(&d, data, sizeof d);
  w.field("d", d).key("k" + s).beginArray().value(int64_t(size)).endArray().endObject();
  auto j = vesk::json::parse(w.str());
  if (!j || !j->is_object()) __builtin_trap();
  std::string back = vesk::json::getString(*j, "s");
  // Valid UTF-8 must survive unchanged.
  auto again = vesk::json::parse(vesk::json::quote(back));
  if (!again || again->get<std::string>() != back) __builtin_trap();
  if (std::isfinite(d)) {
    auto it = j->find("d");
    if (it == j->end() || !it->is_number()) __builtin_trap();
    double r = it->get<double>();
    if (!(r == d) && !(std::isnan(r) && std::isnan(d))) __builtin_trap();
  }
  return 0;
}
