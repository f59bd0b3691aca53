// Cost of one leak-detector sample against the plain regression sums it must compute.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "leak/detector.h"

namespace {

std::vector<double> noisy(size_t n, double base, unsigned seed) {
  std::vector<double> v(n);
  for (auto& x : v) {
    seed = seed * 1103515245 + 12345;
    x = base + static_cast<double>((seed >> 16) % 1000) / 1000.0;
  }
  return v;
}

// The reference: one pass summing x, y, x², xy, y² over 1,800 doubles.
void BM_FiveSumsPass1800(benchmark::State& state) {
  std::vector<double> xs(1800);
  for (size_t i = 0; i < xs.size(); i++) xs[i] = static_cast<double>(i) / 60;
  std::vector<double> ys = noisy(1800, 20, 1);
  for (auto _ : state) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0, syy = 0;
    for (size_t i = 0; i < xs.size(); i++) {
      double x = xs[i], y = ys[i];
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
      syy += y * y;
    }
    benchmark::DoNotOptimize(sx);
    benchmark::DoNotOptimize(sy);
    benchmark::DoNotOptimize(sxx);
    benchmark::DoNotOptimize(sxy);
    benchmark::DoNotOptimize(syy);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FiveSumsPass1800);

// Observe on a service whose window holds `procs` × 1,800 points (30 minutes of one
// sample per second per process); each call appends one point and evicts one.
void BM_Observe(benchmark::State& state) {
  const int procs = static_cast<int>(state.range(0));
  auto cfg = std::make_shared<vesk::config::Config>();
  cfg->Services = {{"api", "comm", "api", {}}};
  cfg->Leak = {true, 30, 60, 0.5, 0.5, 0.5, false};
  vesk::leak::Detector det(cfg, nullptr);
  std::vector<double> cpu = noisy(4096, 20, 3), mem = noisy(4096, 40, 5);
  double ts = 1.7e9;
  size_t k = 0;
  auto tick = [&] {
    for (int p = 0; p < procs; p++, k++) det.Observe("api", "", cpu[k % 4096], mem[k % 4096], ts);
    ts += 1;
  };
  for (int i = 0; i < 1800; i++) tick();
  int p = 0;
  for (auto _ : state) {
    det.Observe("api", "", cpu[k % 4096], mem[k % 4096], ts);
    k++;
    if (++p == procs) {
      p = 0;
      ts += 1;
    }
  }
  state.counters["window"] = static_cast<double>(det.Statuses()[0].Samples);
}
BENCHMARK(BM_Observe)->Arg(1)->Arg(10);

}  // namespace
