#include "telemetry/counters.h"

#include <mutex>

namespace vesk::telemetry {

namespace {
struct Registry {
  std::mutex mu;
  std::map<std::pair<std::string, Labels>, double> values;
  std::map<std::pair<std::string, Labels>, double> gauges;
};
Registry& registry() {
  static Registry* r = new Registry();  // alive until the very end of the process
  return *r;
}
}  // namespace

void Add(std::string_view name, const Labels& labels, double delta) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.values[{std::string(name), labels}] += delta;
}

std::vector<CounterValue> Counters() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<CounterValue> out;
  out.reserve(r.values.size());
  for (const auto& [key, v] : r.values) out.push_back({key.first, key.second, v});
  return out;
}

void Set(std::string_view name, const Labels& labels, double value) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.gauges[{std::string(name), labels}] = value;
}

std::vector<CounterValue> Gauges() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<CounterValue> out;
  out.reserve(r.gauges.size());
  for (const auto& [key, v] : r.gauges) out.push_back({key.first, key.second, v});
  return out;
}

void ResetCounters() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.values.clear();
  r.gauges.clear();
}

}  // namespace vesk::telemetry
