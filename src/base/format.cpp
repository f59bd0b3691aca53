/*
 * Expands printf-style format strings over a vector of variant arguments. formatArgs scans the
 * text once and parses each directive's flags, width, precision and verb into a Spec. It then
 * hands that Spec, with the next unused argument, to formatOne. formatOne sends integer and
 * floating verbs through snprintf and everything else through the argument's natural text plus
 * space padding. Arguments are taken strictly left to right, and directives with no argument left
 * or arguments left over are reported inline.
 */
#include "base/format.h"

#include <cstdio>

#include "base/json.h"
#include "base/strings.h"

namespace vesk::base {

namespace {

// A parsed directive; -1 in width or precision means the directive gave none, so neither reaches
// snprintf.
struct Spec {
  std::string flags;
  int width = -1;
  int precision = -1;
  char verb = 0;
};

// Pads with spaces on the right under the '-' flag, else on the left: width 5 turns "ab" into "
// ab", or "ab   " with '-'.
std::string pad(std::string body, const Spec& s) {
  if (s.width < 0 || static_cast<int>(body.size()) >= s.width) return body;
  size_t fill = static_cast<size_t>(s.width) - body.size();
  if (s.flags.find('-') != std::string::npos) return body + std::string(fill, ' ');
  return std::string(fill, ' ') + body;
}

// Rebuilds a C format from the Spec: flags "-", width 6, precision 2, verb 'f' and no modifier
// give "%-6.2f".
std::string cformat(const Spec& s, char verb, const char* lengthMod, auto value) {
  std::string f = "%";
  f += s.flags;
  if (s.width >= 0) f += std::to_string(s.width);
  if (s.precision >= 0) {
    f += '.';
    f += std::to_string(s.precision);
  }
  f += lengthMod;
  f += verb;
  char buf[512];
  // snprintf returns the full length it needed, so output of 512 bytes or more is formatted again
  // into a string sized from n.
  int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
  if (n < 0) return "";
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  // The extra byte holds the NUL that snprintf writes; the resize drops it.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

std::string natural(const FormatArg& a) {
  struct V {
    std::string operator()(int64_t v) { return std::to_string(v); }
    std::string operator()(uint64_t v) { return std::to_string(v); }
    std::string operator()(double v) { return json::number(v); }
    std::string operator()(bool v) { return v ? "true" : "false"; }
    std::string operator()(const std::string& v) { return v; }
  };
  return std::visit(V{}, a);
}

std::string formatOne(const Spec& s, const FormatArg& a) {
  char v = s.verb;
  // %q quotes the natural text with JSON escaping, so a number comes out quoted too.
  if (v == 'q') return pad(quote(natural(a)), s);
  if (v == 'd' || v == 'i' || v == 'x' || v == 'X' || v == 'o' || v == 'c') {
    if (auto* i = std::get_if<int64_t>(&a)) return cformat(s, v == 'i' ? 'd' : v, "l", *i);
    // An unsigned argument under %d or %i is printed with %u, so large values are not shown
    // negative.
    if (auto* u = std::get_if<uint64_t>(&a))
      return cformat(s, v == 'd' || v == 'i' ? 'u' : v, "l", *u);
  }
  if (v == 'u') {
    if (auto* u = std::get_if<uint64_t>(&a)) return cformat(s, 'u', "l", *u);
    if (auto* i = std::get_if<int64_t>(&a)) return cformat(s, 'd', "l", *i);
  }
  if (v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
    if (auto* d = std::get_if<double>(&a)) return cformat(s, v, "", *d);
    if (auto* i = std::get_if<int64_t>(&a)) return cformat(s, v, "", static_cast<double>(*i));
    if (auto* u = std::get_if<uint64_t>(&a)) return cformat(s, v, "", static_cast<double>(*u));
  }
  // Any other verb, or a verb whose argument type it does not take, lands here: %d of a string
  // prints the string.
  std::string body = natural(a);
  // Precision cuts only string arguments, by bytes: %.3s of "abcdef" gives "abc".
  if ((v == 's' || v == 'v' || v == 'w') && s.precision >= 0 &&
      std::holds_alternative<std::string>(a) && body.size() > static_cast<size_t>(s.precision))
    body.resize(static_cast<size_t>(s.precision));
  return pad(body, s);
}

}  // namespace

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    char c = format[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    if (format[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec s;
    // Flags are kept in written order, duplicates included, and go verbatim to snprintf.
    while (i < format.size() && std::string_view("-+ #0").find(format[i]) != std::string_view::npos)
      s.flags += format[i++];
    auto number = [&](int& into) {
      if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        into = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9')
          into = into * 10 + (format[i++] - '0');
      }
    };
    number(s.width);
    if (i < format.size() && format[i] == '.') {
      ++i;
      // A '.' with no digits means precision 0, as in printf.
      s.precision = 0;
      number(s.precision);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    s.verb = format[i++];
    // The verb is consumed anyway: "%d %d" with one argument ends in "%!d(MISSING)".
    if (next >= args.size()) {
      out += "%!";
      out += s.verb;
      out += "(MISSING)";
      continue;
    }
    out += formatOne(s, args[next++]);
  }
  // sprintf("x", 1, "a") gives "x%!(EXTRA 1, a)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += natural(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace vesk::base
