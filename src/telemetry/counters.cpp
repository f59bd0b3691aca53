/*
 * Holds process-wide counters and gauges in one mutex-guarded registry, keyed by name plus label
 * map. Add accumulates deltas, Set overwrites, and the two listing functions copy one map under
 * the lock in key order.
 */
#include "telemetry/counters.h"

#include <mutex>

namespace vesk::telemetry {

namespace {
using Values = std::map<std::pair<std::string, Labels>, double>;
struct Registry {
  std::mutex mu;
  Values values;  // counters
  Values gauges;
};
Registry& registry() {
  // The registry is allocated once and never deleted, so calls made while static objects are being
  // destroyed still find it.
  static Registry* r = new Registry();  // alive until the very end of the process
  return *r;
}
// A copy of one of the registry's maps, in its order.
std::vector<CounterValue> listed(Values Registry::*which) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  std::vector<CounterValue> out;
  out.reserve((r.*which).size());
  for (const auto& [key, v] : r.*which) out.push_back({key.first, key.second, v});
  return out;
}
}  // namespace

void Add(std::string_view name, const Labels& labels, double delta) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  // A missing key starts at 0, so the first Add stores the delta itself.
  r.values[{std::string(name), labels}] += delta;
}

std::vector<CounterValue> Counters() { return listed(&Registry::values); }

void Set(std::string_view name, const Labels& labels, double value) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.gauges[{std::string(name), labels}] = value;
}

std::vector<CounterValue> Gauges() { return listed(&Registry::gauges); }

void ResetCounters() {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  r.values.clear();
  r.gauges.clear();
}

}  // namespace vesk::telemetry
