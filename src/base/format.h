#pragma once

// The printf-style formatter behind log records and operator texts (%v, %q, %w
// and the C conversions); never throws. Any thread.

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::base {

// One formatting argument.
using FormatArg = std::variant<int64_t, uint64_t, double, bool, std::string>;

template <class T>
FormatArg toFormatArg(const T& v) {
  if constexpr (std::same_as<T, bool>) {
    return v;
  } else if constexpr (std::signed_integral<T>) {
    return static_cast<int64_t>(v);
  } else if constexpr (std::unsigned_integral<T>) {
    return static_cast<uint64_t>(v);
  } else if constexpr (std::floating_point<T>) {
    return static_cast<double>(v);
  } else {
    return std::string(v);
  }
}

std::string formatArgs(std::string_view format, const std::vector<FormatArg>& args);

// printf-style formatting that never throws. Verbs: %d %u %x %f %e %g %s %c %%, plus
// %v (an argument's natural form: bool as true/false, numbers as %g-like shortest),
// %w (an error's message, like %s) and %q (a double-quoted string with escapes).
// Flags, width and precision work as in printf. A missing argument prints
// "%!d(MISSING)"; a mismatched verb prints the argument in its natural form.
template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  return formatArgs(format, std::vector<FormatArg>{toFormatArg(args)...});
}

}  // namespace vesk::base
