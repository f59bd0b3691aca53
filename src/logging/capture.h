#pragma once

// A log sink for tests.

#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace vesk::logging {

// Collects log records while alive, as "[W] message" lines. For tests.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool has(const std::string& line) const;
  bool hasSubstring(const std::string& part) const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int id_;
};

}  // namespace vesk::logging
