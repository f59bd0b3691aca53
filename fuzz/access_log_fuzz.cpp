// Access-log lines in every format, and path normalisation.
//
// Byte 0 picks the mode; the rest is the line (or, for a user pattern, the
// pattern's first line and then the log line). Modes 5..7 build a well-formed line
// of the gin, bar or nginx layout around fuzzed fields and require them back.
#include <re2/re2.h>

#include <cmath>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "reporter/access_log.h"

namespace {

using vesk::fuzz::check;
using vesk::reporter::NormalizePath;
using vesk::reporter::ParseLine;

bool digit(char c) { return c >= '0' && c <= '9'; }
bool hex(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// '/' followed by at least n characters of the class.
template <class F>
bool slashRun(std::string_view s, size_t n, F cls) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '/') continue;
    size_t k = 0;
    while (k < n && i + 1 + k < s.size() && cls(s[i + 1 + k])) ++k;
    if (k == n) return true;
  }
  return false;
}

void checkNormalize(std::string_view path) {
  std::string once = NormalizePath(path);
  check(NormalizePath(once) == once);
  size_t q = path.find('?');
  size_t q2 = once.find('?');
  // The query is carried over byte for byte.
  check((q == std::string_view::npos) == (q2 == std::string::npos));
  if (q != std::string_view::npos) check(once.substr(q2) == path.substr(q));
  std::string_view head = std::string_view(once).substr(0, q2);
  // No identifier survives in the part before the query.
  check(!slashRun(head, 2, digit));
  check(!slashRun(head, 32, hex));
  // Paths without anything to rewrite come back unchanged.
  std::string_view inHead = path.substr(0, q);
  if (!slashRun(inHead, 2, digit) && !slashRun(inHead, 8, hex)) check(once == path);
}

void checkRecord(const std::optional<vesk::reporter::Record>& r) {
  if (!r) return;
  check(std::isfinite(r->DurationMs));
  check(!r->Method.empty());
  check(NormalizePath(r->Path) == r->Path);
}

const RE2& fixedCustom() {
  static const RE2 re(R"(^(?P<method>\S+) (?P<path>\S+) (?P<status>-?\d+) (?P<duration_ms>\S+)$)");
  return re;
}

// A line of the layout with the fields taken from the input; the parse must give
// them back.
void roundTrip(int layout, std::string_view in) {
  if (in.size() < 6) return;
  auto u = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  int status = 100 + (u(0) * 256 + u(1)) % 900;
  std::string number = std::to_string(u(2)) + "." + std::to_string(u(3) % 100);
  static const char* const units[] = {"s", "ms", "us", "\xC2\xB5s", "ns"};
  static const double factor[] = {1000, 1, 0.001, 0.001, 0.000001};
  static const char* const methods[] = {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"};
  size_t unit = u(4) % 5;
  std::string method = methods[u(5) % 6];
  std::string path = "/";
  for (char c : in.substr(6)) {
    auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b != 0x7f && c != '"' && c != '|') path += c;
  }
  double value = std::stod(number);
  std::string line;
  double want = 0;
  switch (layout) {
    case 0:
      line = "[GIN] 2024/05/01 - 10:00:00 | " + std::to_string(status) + " | " + number +
             units[unit] + " |  127.0.0.1 | " + method + "      \"" + path + "\"";
      want = value * factor[unit];
      break;
    case 1:
      line = "| 2024-05-01T10:00:00 | " + std::to_string(status) + " | " + number + " " +
             units[unit] + " | " + method + " | " + path;
      want = value * factor[unit];
      break;
    default:
      line = "127.0.0.1 - - [01/May/2024:10:00:00 +0800] \"" + method + " " + path +
             " HTTP/1.1\" " + std::to_string(status) + " 512 \"-\" \"curl/8.0\" " + number;
      want = value * 1000;
      break;
  }
  static const char* const formats[] = {"gin", "bar", "nginx"};
  auto r = ParseLine(line, formats[layout], nullptr);
  check(r.has_value());
  check(r->Status == status);
  check(r->Method == method);
  check(r->Path == NormalizePath(path));
  check(std::fabs(r->DurationMs - want) <= 1e-9 * std::max(1.0, want));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = vesk::fuzz::asText(data + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      checkRecord(ParseLine(in, "gin", nullptr));
      check(ParseLine(in, "", nullptr).has_value() == ParseLine(in, "gin", nullptr).has_value());
      break;
    case 1:
      checkRecord(ParseLine(in, "bar", nullptr));
      break;
    case 2:
      checkRecord(ParseLine(in, "nginx", nullptr));
      break;
    case 3: {
      auto r = ParseLine(in, "regex", &fixedCustom());
      checkRecord(r);
      check(!ParseLine(in, "regex", nullptr).has_value());
      check(!ParseLine(in, "GIN", nullptr).has_value());
      break;
    }
    case 4: {
      size_t nl = in.find('\n');
      if (nl == std::string_view::npos) return 0;
      auto re = vesk::reporter::compileUserPattern(std::string(in.substr(0, nl)));
      if (re) checkRecord(ParseLine(in.substr(nl + 1), "regex", re.get()));
      break;
    }
    default:
      roundTrip(data[0] % 8 - 5, in);
      break;
  }
  checkNormalize(in);
  return 0;
}
