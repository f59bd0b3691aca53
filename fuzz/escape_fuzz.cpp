// The escapes written around outside text in log records, chat Markdown and report
// tables: whatever the input, no control character, tag, unescaped metacharacter or
// cell separator comes out, and a second control pass changes nothing.
#include <string>

#include "base/strings.h"
#include "fuzz_support.h"

namespace {

using vesk::fuzz::check;

constexpr std::string_view kMeta = "`*_[]()#+-!|~<>";

// Well-formed UTF-8 without C0, DEL, C1 or U+2028/U+2029.
bool visibleUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    size_t n = b < 0x80             ? 1
               : (b & 0xE0) == 0xC0 ? 2
               : (b & 0xF0) == 0xE0 ? 3
               : (b & 0xF8) == 0xF0 ? 4
                                    : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      cp = cp << 6 | (c & 0x3F);
    }
    if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) return false;
    i += n;
  }
  return true;
}

// Calls f(character, escaped) over s, pairing each backslash with what follows.
template <class F>
void eachEscaped(std::string_view s, F f) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      f(s[++i], true);
    } else {
      f(s[i], false);
    }
  }
}

void markdown(std::string_view in) {
  std::string out = vesk::base::escapeMarkdown(in);
  check(visibleUtf8(out));
  eachEscaped(out, [](char c, bool escaped) { check(escaped || kMeta.find(c) == kMeta.npos); });
  for (size_t at = out.find('&'); at != std::string::npos; at = out.find('&', at + 1)) {
    std::string_view rest = std::string_view(out).substr(at);
    check(rest.starts_with("&lt;") || rest.starts_with("&gt;") || rest.starts_with("&amp;"));
  }
}

void table(std::string_view in) {
  std::string cell = vesk::base::escapeTableCell(in);
  check(visibleUtf8(cell));
  eachEscaped(cell, [](char c, bool escaped) { check(escaped || (c != '|' && c != '`')); });

  std::string span = vesk::base::tableCodeSpan(in);
  check(visibleUtf8(span));
  eachEscaped(span, [](char c, bool escaped) { check(escaped || c != '|'); });
  size_t fence = span.find_first_not_of('`');
  if (fence == std::string::npos) return;  // the empty span
  std::string_view body = std::string_view(span).substr(fence, span.size() - 2 * fence);
  check(span.substr(span.size() - fence) == std::string(fence, '`'));
  check(body.find(std::string(fence, '`')) == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = vesk::fuzz::asText(data, size);
  std::string control = vesk::base::escapeControl(in);
  check(visibleUtf8(control));
  check(vesk::base::escapeControl(control) == control);
  check(visibleUtf8(vesk::base::codeSpan(in)));
  markdown(in);
  table(in);
  return 0;
}
