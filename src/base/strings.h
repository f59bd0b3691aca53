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

// Escapes for values that come from outside (process names, command lines, file
// names, log lines, peer replies) before they reach a log record, a chat message or
// a report table. Pure; any thread.
//
// escapeControl keeps valid UTF-8 text and writes everything that could start a
// line, move the cursor or reorder text as a visible escape: \n \r \t, other C0
// bytes and DEL as \xNN, C1 controls, U+2028/U+2029 and bidirectional formatting
// characters as \uNNNN, bytes that are not UTF-8 as \xNN. Backslashes stay, so
// escaping twice changes nothing.
std::string escapeControl(std::string_view s);
// For chat Markdown: Markdown metacharacters get a backslash, < > & become HTML
// entities (no tag renders), control characters as in escapeControl.
std::string escapeMarkdown(std::string_view s);
// For a plain cell of a Markdown table: \ | ` get a backslash, control characters
// as in escapeControl.
std::string escapeTableCell(std::string_view s);
// s as an inline code span (fences longer than any run of backquotes in it),
// control characters as in escapeControl. tableCodeSpan also escapes \ and | so the
// span stays inside its table cell.
std::string codeSpan(std::string_view s);
std::string tableCodeSpan(std::string_view s);

// Whole-string integer parsing; nothing on any junk.
bool parseInt(std::string_view s, int64_t& out);
bool parseDouble(std::string_view s, double& out);

std::string itoa(int64_t v);

}  // namespace vesk::base
