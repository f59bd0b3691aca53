/*
 * Byte-level text helpers: trimming and field splitting on the six ASCII white-space bytes,
 * separator splitting and joining, Go-style %v and %q renderings, escapers for outside text, and
 * whole-string number parsing. The escapers share one walk, escapeWith, which decodes UTF-8 with
 * utf8At. It writes control bytes, invalid bytes and the code points escapedCodePoint selects as
 * escapes, and passes every other character to a callback that adds the escaping of its own
 * format.
 */
#include "base/strings.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace vesk::base {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
}  // namespace

// Returns a view into s without copying; input made only of white space gives an empty view.
std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Each field is a view into line, valid only while line's storage lives; "  a bc " gives {"a",
// "bc"}.
void fieldsOf(std::string_view line, std::vector<std::string_view>& out) {
  out.clear();
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && isSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
}

std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string_view> fields;
  fieldsOf(s, fields);
  return {fields.begin(), fields.end()};
}

// split("a,,b", ",") gives {"a", "", "b"}; an empty s gives {""}, and an empty sep returns s
// whole.
std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Only ASCII A-Z change; bytes of 0x80 and above pass unchanged.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty from would be found at the same position forever, so s is returned as it is.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s, start, pos - start);
    out += to;
    // The search resumes after the match in s, so inserted text is never searched again:
    // replaceAll("aaa", "aa", "a") gives "aa".
    start = pos + from.size();
  }
  out.append(s, start);
  return out;
}

bool contains(std::string_view s, std::string_view part) {
  return s.find(part) != std::string_view::npos;
}

template <class T>
static std::string vlistOf(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(values[i]);
  }
  return out + "]";
}

std::string vlist(const std::vector<int64_t>& values) { return vlistOf(values); }
std::string vlist(const std::vector<int>& values) { return vlistOf(values); }

// Works per byte with no UTF-8 check, so bytes from 0x80 up are copied unchanged; other controls
// become \x with two lowercase hex digits, such as \x01.
std::string quote(std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += hex[c >> 4];
          out += hex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

namespace {

constexpr char kHex[] = "0123456789abcdef";

// The length of the well-formed UTF-8 sequence at s[i] and its code point; 0 when
// the bytes there are not one (overlong forms and surrogates included).
size_t utf8At(std::string_view s, size_t i, uint32_t& cp) {
  // The cast to unsigned char keeps the bit tests right where char is signed.
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = byte(i);
  size_t n;
  uint32_t min;
  // The lead byte sets the length, its payload bits and the smallest code point that length may
  // hold; a continuation byte, or 0xF8 and above, as lead gives 0.
  if (b < 0x80) {
    cp = b;
    return 1;
  } else if ((b & 0xE0) == 0xC0) {
    n = 2, min = 0x80, cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3, min = 0x800, cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4, min = 0x10000, cp = b & 0x07;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9, at least 0x80, so
    // length 2.
    cp = cp << 6 | (byte(i + k) & 0x3F);
  }
  // C0 80 decodes to 0, below the minimum 0x80 for two bytes, so overlong forms fail here.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

// Code points shown as \uNNNN: C1 controls, the line and paragraph separators and
// the bidirectional marks, embeddings, overrides and isolates.
bool escapedCodePoint(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C ||
         cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069);
}

// Only \n \r \t get named escapes; any other byte, invalid lead bytes included, becomes \xNN.
void appendByteEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
  }
}

// Walks s, writing control characters and invalid bytes as escapes and every other
// character through plain(out, character text).
template <class Plain>
std::string escapeWith(std::string_view s, Plain plain) {
  std::string out;
  out.reserve(s.size() + s.size() / 8);
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t n = utf8At(s, i, cp);
    // One undecodable byte is escaped and the walk moves on by one, so a bad byte does not hide
    // valid text after it.
    if (n == 0) {
      appendByteEscape(out, static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (cp < 0x20 || cp == 0x7F) {
      appendByteEscape(out, static_cast<unsigned char>(cp));
    } else if (escapedCodePoint(cp)) {
      out += "\\u";
      // Four hex digits hold every escaped code point, since none exceeds 0x2069.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    } else {
      // The callback gets the whole sequence, so a one-byte piece is always ASCII.
      plain(out, s.substr(i, n));
    }
    i += n;
  }
  return out;
}

void appendTableChar(std::string& out, std::string_view c, bool backquote) {
  if (c == "\\" || c == "|" || (backquote && c == "`")) out += '\\';
  out += c;
}

std::string fencedSpan(std::string_view s, bool inTable) {
  // run counts the current streak of backquotes; "a``b" gives longest 2 and so a fence of three.
  size_t run = 0, longest = 0;
  for (char c : s) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  std::string body = escapeWith(s, [&](std::string& out, std::string_view c) {
    if (inTable) {
      appendTableChar(out, c, false);
    } else {
      out += c;
    }
  });
  std::string fence(longest + 1, '`');
  // A span that starts or ends with a backquote needs a blank between it and the
  // fence; one blank on each side is removed again when the span is read.
  bool pad = !s.empty() && (s.front() == '`' || s.back() == '`');
  if (pad) body = " " + body + " ";
  return fence + body + fence;
}

}  // namespace

std::string escapeControl(std::string_view s) {
  return escapeWith(s, [](std::string& out, std::string_view c) { out += c; });
}

std::string escapeMarkdown(std::string_view s) {
  return escapeWith(s, [](std::string& out, std::string_view c) {
    // Multi-byte characters go through unchanged; only ASCII can be a metacharacter here.
    if (c.size() != 1) {
      out += c;
      return;
    }
    switch (c[0]) {
      case '<':
        out += "&lt;";
        return;
      case '>':
        out += "&gt;";
        return;
      case '&':
        out += "&amp;";
        return;
      case '\\':
      case '`':
      case '*':
      case '_':
      case '[':
      case ']':
      case '(':
      case ')':
      case '#':
      case '+':
      case '-':
      case '!':
      case '|':
      case '~':
        out += '\\';
        out += c;
        return;
      default:
        out += c;
    }
  });
}

std::string escapeTableCell(std::string_view s) {
  // Unlike tableCodeSpan, a backquote is escaped too, since no code fence surrounds the cell.
  return escapeWith(s, [](std::string& out, std::string_view c) { appendTableChar(out, c, true); });
}

std::string codeSpan(std::string_view s) { return fencedSpan(s, false); }
std::string tableCodeSpan(std::string_view s) { return fencedSpan(s, true); }

// from_chars skips no spaces and reports overflow, so " 5", "5x" and values beyond int64 all
// return false; a lone "+" leaves nothing to parse.
bool parseInt(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

bool parseDouble(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto r = std::from_chars(b, s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string itoa(int64_t v) { return std::to_string(v); }

}  // namespace vesk::base
