#pragma once

// String helpers: trimming, splitting, joining, Go-style renderings. Pure functions.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::base {

std::string_view trim(std::string_view s);                 // ASCII and Unicode-less white space
std::vector<std::string> splitFields(std::string_view s);  // on runs of white space
// The fields of one line, split at runs of white space, as views into it; out is
// cleared first, so one vector serves a whole file without an allocation per line.
void fieldsOf(std::string_view line, std::vector<std::string_view>& out);
// Calls f(line) for each line of text split at '\n', as views into it.
template <class F>
void eachLine(std::string_view text, F f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      f(text);
      return;
    }
    f(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
}
std::vector<std::string> split(std::string_view s, std::string_view sep);
std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string toLower(std::string_view s);
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
bool contains(std::string_view s, std::string_view part);

// %v of a list of integers: "[12 34]".
std::string vlist(const std::vector<int64_t>& values);
std::string vlist(const std::vector<int>& values);
// %q: a double-quoted string with Go-style backslash escapes.
std::string quote(std::string_view s);

// Whole-string integer parsing; nothing on any junk.
bool parseInt(std::string_view s, int64_t& out);
bool parseDouble(std::string_view s, double& out);

std::string itoa(int64_t v);

}  // namespace vesk::base
