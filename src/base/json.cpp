/*
 * Encodes numbers and strings as JSON text and builds documents through Writer, which tracks for
 * each open container whether a comma is due. Each Writer method that writes a key, a value or a
 * container opening first calls sep. sep either consumes the flag left by key or writes the comma.
 * The end methods pop the container's entry, so begin and end calls must pair. Reading goes
 * through nlohmann::json, with accessors that return a fallback instead of throwing on missing or
 * mistyped keys.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

namespace vesk::json {

void appendNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  // Shortest round-trip digits from the scientific form: [-]d[.ddd]e[+-]XX.
  char buf[64];
  // to_chars with no precision gives the shortest round-trip digits; the scientific form puts them
  // as one leading digit and an exponent.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  size_t epos = sci.find('e');
  std::string digits;
  // Drops the point: 1.2345e+02 gives digits "12345" and exp 2.
  for (char c : sci.substr(0, epos))
    if (c != '.') digits += c;
  int exp = 0;
  // The '+' of a positive exponent is skipped before from_chars reads it.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+'), sci.data() + sci.size(), exp);
  if (negative) out += '-';
  double mag = std::fabs(v);
  // 1.5e-7 prints as "1.5e-7" and 1e21 as "1e+21".
  if (mag < 1e-6 || mag >= 1e21) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    int e = exp < 0 ? -exp : exp;
    if (exp >= 0 && e < 10) out += '0';  // Go keeps two digits for positive exponents
    out += std::to_string(e);
    return;
  }
  // 123.45 (digits 12345, exp 2) splits as 123.45; 0.00123 (digits 123, exp -3) gives pointPos -2
  // and "0.00123"; 1500 (digits 15, exp 3) pads to "1500".
  int pointPos = exp + 1;  // digits before the decimal point
  int n = static_cast<int>(digits.size());
  if (pointPos <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-pointPos), '0');
    out += digits;
  } else if (pointPos >= n) {
    out += digits;
    out.append(static_cast<size_t>(pointPos - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(pointPos));
    out += '.';
    out.append(digits, static_cast<size_t>(pointPos));
  }
}

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when invalid.
size_t utf8Length(std::string_view s, size_t i) {
  // cont checks that k is inside s before reading, so a sequence cut off at the end counts as
  // invalid.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  size_t left = s.size() - i;
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  // Leads 0xC0 and 0xC1 could only start overlong forms, so two-byte leads begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    // 0xF0 needs a second byte of at least 0x90 to rule out overlong forms, and 0xF4 one below
    // 0x90 to stay at or under U+10FFFF.
    if (c == 0xF0 && b(1) < 0x90) return 0;
    if (c == 0xF4 && b(1) >= 0x90) return 0;
    return 4;
  }
  return 0;
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Length(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 are the sequences E2 80 A8 and E2 80 A9; every other valid sequence is
    // copied unchanged.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) == 0xA8 ||
         static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s, i, n);
    }
    i += n;
  }
  out += '"';
}

std::string number(double v) {
  std::string s;
  appendNumber(s, v);
  return s;
}

std::string quote(std::string_view s) {
  std::string out;
  appendString(out, s);
  return out;
}

// Directly after a key nothing is written; otherwise a comma goes in unless the innermost
// container is still empty. At top level, with no container open, nothing is written.
void Writer::sep() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

Writer& Writer::beginObject() {
  sep();
  out_ += '{';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endObject() {
  // No sep, since a closing bracket takes no comma. first_ must not be empty, so a matching begin
  // must come first.
  out_ += '}';
  first_.pop_back();
  return *this;
}

Writer& Writer::beginArray() {
  sep();
  out_ += '[';
  first_.push_back(true);
  return *this;
}

Writer& Writer::endArray() {
  out_ += ']';
  first_.pop_back();
  return *this;
}

Writer& Writer::key(std::string_view k) {
  sep();
  appendString(out_, k);
  out_ += ':';
  // The next value or container opening consumes this flag instead of writing a comma.
  afterKey_ = true;
  return *this;
}

Writer& Writer::value(std::string_view s) {
  sep();
  appendString(out_, s);
  return *this;
}

Writer& Writer::value(double v) {
  sep();
  appendNumber(out_, v);
  return *this;
}

Writer& Writer::value(bool b) {
  sep();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  sep();
  out_ += "null";
  return *this;
}

// Inserted as given, with a separator but no validation.
Writer& Writer::raw(std::string_view json) {
  sep();
  out_ += json;
  return *this;
}

std::optional<nlohmann::json> parse(std::string_view text) {
  // The null callback and allow_exceptions set to false turn a malformed text into a discarded
  // value instead of an exception.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::string getString(const nlohmann::json& j, const char* key, std::string fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return fallback;
  return it->get<std::string>();
}

double getNumber(const nlohmann::json& j, const char* key, double fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  return it->get<double>();
}

int64_t getInt(const nlohmann::json& j, const char* key, int64_t fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return fallback;
  if (it->is_number_float()) {
    // Converting a double outside the int64 range is undefined: use the fallback.
    double d = it->get<double>();
    // 2^63 itself does not fit, hence the exclusive upper bound; the negated form also sends NaN
    // to the fallback.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return fallback;
    return static_cast<int64_t>(d);
  }
  return it->get<int64_t>();
}

bool getBool(const nlohmann::json& j, const char* key, bool fallback) {
  if (!j.is_object()) return fallback;
  auto it = j.find(key);
  if (it == j.end() || !it->is_boolean()) return fallback;
  return it->get<bool>();
}

}  // namespace vesk::json
