#pragma once

// Cutting a robot's Markdown into messages the robot accepts. Pure functions, any
// thread; the robot channels (notifier.cpp) and the dispatcher may call them.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::notifier {

// The robots' published limits on the Markdown text of one message, in bytes.
inline constexpr size_t kWecomMarkdownLimit = 4096;
inline constexpr size_t kDingtalkMarkdownLimit = 20000;

// The text when it fits in `limit` bytes; otherwise parts of at most `limit` bytes
// each, cut at line boundaries. Every part starts with the text's first line (its
// heading) followed by " (k/n)"; a text of one line gets "(k/n)" on a line of its
// own. A line longer than a part can hold is cut between UTF-8 characters, so no
// part ends inside a character. The parts hold every line, in order. A limit too
// small for a heading and a marker (below 64) only cuts the text, unnumbered.
std::vector<std::string> splitMarkdown(std::string_view text, size_t limit);

// At most max bytes of s, shortened to end on a UTF-8 character boundary (a text
// that is not UTF-8 is cut at max).
std::string_view utf8Prefix(std::string_view s, size_t max);

}  // namespace vesk::notifier
