#pragma once

#include <cstdlib>
#include <string>

namespace vesk::testing {

// The built daemon: $VESK_BIN as set by ctest, else the one in the build directory.
inline std::string daemonBinary() {
  const char* b = std::getenv("VESK_BIN");
  return b ? b : std::string(VESK_BINARY_DIR) + "/vesk";
}

}  // namespace vesk::testing
