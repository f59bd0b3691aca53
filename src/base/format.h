#pragma once

#include <fmt/printf.h>

#include <string>
#include <string_view>

namespace vesk::base {

// printf-style formatting; a mismatched format never throws, it yields the format
// itself followed by "%!(BADFORMAT)".
template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  try {
    return fmt::sprintf(format, args...);
  } catch (const std::exception&) {
    return std::string(format) + "%!(BADFORMAT)";
  }
}

}  // namespace vesk::base
