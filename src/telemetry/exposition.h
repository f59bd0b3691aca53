#pragma once

// A writer of the Prometheus text exposition format.

#include <set>
#include <string>
#include <string_view>

#include "telemetry/counters.h"

namespace vesk::telemetry {

// Writes the Prometheus text exposition format 0.0.4. Samples of one family must
// be written together; the # HELP and # TYPE lines come before the first one.
class Exposition {
 public:
  static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

  // type: "gauge" or "counter".
  Exposition& family(std::string_view name, std::string_view help, std::string_view type);
  Exposition& sample(std::string_view name, const Labels& labels, double value);
  Exposition& sample(std::string_view name, double value) { return sample(name, {}, value); }
  const std::string& str() const { return out_; }

 private:
  std::string out_;
  std::set<std::string, std::less<>> declared_;
};

std::string formatValue(double v);
std::string escapeLabelValue(std::string_view v);
std::string escapeHelp(std::string_view v);

}  // namespace vesk::telemetry
