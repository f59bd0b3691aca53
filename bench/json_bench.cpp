/*
 * Times building the live-metrics answer with vesk::json::Writer, which is ten keyed arrays of 900
 * objects with three number fields each, from 27,000 fixed-seed doubles. It compares this with a
 * loop that only turns the same doubles into scientific text with std::to_chars.
 */
#include <benchmark/benchmark.h>

#include <charconv>
#include <random>
#include <vector>

#include "base/json.h"

// The live-metrics answer: 10 series x 900 samples of three numbers.
static std::vector<double> sampleNumbers() {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> d(0, 100);
  std::vector<double> v(10 * 900 * 3);
  for (auto& x : v) x = d(rng);
  return v;
}

static void BM_JsonWriterSeries(benchmark::State& state) {
  auto nums = sampleNumbers();
  for (auto _ : state) {
    vesk::json::Writer w;
    w.beginObject();
    for (int s = 0; s < 10; ++s) {
      w.key("svc" + std::to_string(s)).beginArray();
      for (int i = 0; i < 900; ++i) {
        // Each sample's three numbers are contiguous: series 2, sample 5 starts at (2*900+5)*3 =
        // 5415.
        const double* p = &nums[(s * 900 + i) * 3];
        w.beginObject().field("TS", p[0]).field("CPU", p[1]).field("Mem", p[2]).endObject();
      }
      w.endArray();
    }
    w.endObject();
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(BM_JsonWriterSeries);

static void BM_ToCharsOnly(benchmark::State& state) {
  auto nums = sampleNumbers();
  char buf[64];
  for (auto _ : state) {
    size_t total = 0;
    for (double x : nums) {
      auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
      total += static_cast<size_t>(r.ptr - buf);
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ToCharsOnly);
