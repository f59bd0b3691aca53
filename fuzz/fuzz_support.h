#pragma once

// Shared pieces of the fuzz targets. Each target is one translation unit that
// includes this header once.

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

// Undefined behaviour stops the run like a crash instead of scrolling past in the log.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

namespace vesk::fuzz {

inline std::string_view asText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input cut at every occurrence of sep; always at least one piece.
inline std::vector<std::string_view> cut(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  while (true) {
    size_t at = s.find(sep);
    if (at == std::string_view::npos) {
      out.push_back(s);
      return out;
    }
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + sep.size());
  }
}

// A scratch directory for targets whose code under test reads files, made once
// per process (in /dev/shm when it is usable) and removed at exit.
inline const std::string& scratchDir() {
  // Never destroyed: the exit handler that removes it runs after static destructors.
  static const std::string* dir = [] {
    std::string tmpl = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    tmpl += "/vesk-fuzz-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    if (made == nullptr) __builtin_trap();
    auto* d = new std::string(made);
    std::atexit([] { (void)base::removeAll(scratchDir()); });
    return d;
  }();
  return *dir;
}

// Writes text to <scratch>/<name> (parents created) and returns the path.
inline std::string scratchFile(const std::string& name, std::string_view text) {
  std::string path = base::joinPath(scratchDir(), name);
  size_t slash = path.rfind('/');
  (void)base::mkdirAll(path.substr(0, slash));
  if (!base::writeFileWhole(path, std::string(text)).ok()) __builtin_trap();
  return path;
}

// Stops the run when the property does not hold.
inline void check(bool property) {
  if (!property) __builtin_trap();
}

}  // namespace vesk::fuzz
