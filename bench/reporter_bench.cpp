// Access-log parsing and request aggregation of the hourly reports.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

#include "reporter/access_log.h"
#include "reporter/request_stats.h"

namespace {

using vesk::reporter::Record;

// The pattern captures method, path, status and an optional trailing request time (dur). The two
// quoted fields after the byte count are matched without capture.
constexpr char kNginxPattern[] =
    R"xx("(?P<method>\S+)\s+(?P<path>\S+)\s+HTTP/[^"]+"\s+(?P<status>\d+)\s+\d+\s+"[^"]*"\s+"[^"]*"(?:\s+(?P<dur>[\d.]+))?)xx";

// 100,000 distinct combined-format lines with a request time: varied clients,
// methods, paths (ids, uuids, hashes, queries), statuses, sizes and agents.
const std::vector<std::string>& nginxLines() {
  // The static lambda builds the lines once, on the first call, which each benchmark makes before
  // its timing loop. Every case therefore sees the same 100,000 lines, and seed 7 repeats them
  // from run to run.
  static const std::vector<std::string> lines = [] {
    std::mt19937 rng(7);
    // GET fills three of the six slots, so about half the requests are GETs; statuses likewise
    // lean on 200, with four of twelve.
    const char* methods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
    const char* paths[] = {"/api/v1/users/%d/orders",
                           "/static/app.%d.js",
                           "/health",
                           "/api/v1/items?page=%d&size=20",
                           "/files/0a1b2c3d-0000-4000-8000-00000000abcd",
                           "/blob/d41d8cd98f00b204e9800998ecf8427e",
                           "/api/v2/search?q=term%d"};
    const char* agents[] = {
        "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/120.0 Safari/537.36",
        "curl/7.88.1", "Go-http-client/1.1", "python-requests/2.31.0"};
    const int statuses[] = {200, 200, 200, 200, 201, 204, 301, 304, 400, 404, 500, 502};
    // u(m) draws a value in 0..m-1 from the shared generator.
    auto u = [&](unsigned m) { return unsigned(rng() % m); };
    std::vector<std::string> out;
    out.reserve(100000);
    char path[128], line[512];
    for (int i = 0; i < 100000; ++i) {
      // Templates without %d ignore the extra int argument, so every template can be passed one.
      std::snprintf(path, sizeof path, paths[u(7)], int(u(100000)));
      // The trailing %u.%03u gives a request time from 0.000 to 2.999, so every line fills the
      // pattern's optional dur group.
      std::snprintf(line, sizeof line,
                    "10.%u.%u.%u - - [06/May/2024:10:%02u:%02u +0800] \"%s %s HTTP/1.1\" %d %u "
                    "\"https://example.test/page\" \"%s\" %u.%03u",
                    u(256), u(256), u(256), u(60), u(60), methods[u(6)], path, statuses[u(12)],
                    u(50000), agents[u(4)], u(3), u(1000));
      out.emplace_back(line);
    }
    return out;
  }();
  return lines;
}

constexpr int kPasses = 10;  // 1,000,000 lines per iteration

void BM_ParseLineNginx(benchmark::State& state) {
  const auto& lines = nginxLines();
  int64_t matched = 0;
  for (auto _ : state) {
    for (int p = 0; p < kPasses; ++p)
      for (const auto& l : lines) {
        auto r = vesk::reporter::ParseLine(l, "nginx", nullptr);
        matched += r.has_value();
        benchmark::DoNotOptimize(r);
      }
  }
  // Every generated line must parse. With 3 iterations, matched must equal 3 × 10 × 100,000 =
  // 3,000,000, otherwise the run is marked as failed.
  if (matched != int64_t(state.iterations()) * kPasses * int64_t(lines.size()))
    state.SkipWithError("a line did not parse");
  // Items are lines, so the reported rate is lines per second.
  state.SetItemsProcessed(state.iterations() * kPasses * int64_t(lines.size()));
}
BENCHMARK(BM_ParseLineNginx)->Unit(benchmark::kMillisecond);

// The floor: a bare RE2 PartialMatch of the same pattern that extracts the same
// groups (status as text, duration as text), in RE2's default mode.
void BM_RE2PartialMatchFloor(benchmark::State& state) {
  const auto& lines = nginxLines();
  // The regex is compiled once outside the loop, so only matching is timed.
  RE2 re(kNginxPattern);
  re2::StringPiece method, path, status, dur;
  for (auto _ : state) {
    for (int p = 0; p < kPasses; ++p)
      for (const auto& l : lines) {
        // The four StringPiece outputs take the four groups in order; when dur is absent, its
        // piece is left empty.
        bool ok = RE2::PartialMatch(l, re, &method, &path, &status, &dur);
        benchmark::DoNotOptimize(ok);
      }
  }
  state.SetItemsProcessed(state.iterations() * kPasses * int64_t(lines.size()));
}
BENCHMARK(BM_RE2PartialMatchFloor)->Unit(benchmark::kMillisecond);

// A match that only answers yes or no (no groups): the DFA alone.
void BM_RE2PartialMatchNoGroups(benchmark::State& state) {
  const auto& lines = nginxLines();
  RE2 re(kNginxPattern);
  for (auto _ : state) {
    for (int p = 0; p < kPasses; ++p)
      for (const auto& l : lines) {
        // With no capture arguments, RE2 does not have to find group bounds, so this case sits
        // below the capture floor.
        bool ok = RE2::PartialMatch(l, re);
        benchmark::DoNotOptimize(ok);
      }
  }
  state.SetItemsProcessed(state.iterations() * kPasses * int64_t(lines.size()));
}
BENCHMARK(BM_RE2PartialMatchNoGroups)->Unit(benchmark::kMillisecond);

// 200,000 records over 500 endpoints.
void BM_Aggregate(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<Record> records;
  records.reserve(200000);
  // Log-normal with mu 2 and sigma 1: median e² ≈ 7.4, with a long upper tail.
  std::lognormal_distribution<double> ms(2.0, 1.0);
  for (int i = 0; i < 200000; ++i) {
    // The endpoint is in 0..499, and multiples of 5 are POST, so about a fifth of the records are
    // POST; rng() % 20 makes about 5% of them status 500.
    int ep = int(rng() % 500);
    records.push_back(Record{ep % 5 == 0 ? "POST" : "GET", "/api/v1/endpoint" + std::to_string(ep),
                             (rng() % 20 == 0) ? 500 : 200, ms(rng)});
  }
  for (auto _ : state) {
    // The records are built once, and each iteration aggregates all 200,000 from scratch.
    auto s = vesk::reporter::Aggregate(records, 10);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(records.size()));
}
BENCHMARK(BM_Aggregate)->Unit(benchmark::kMillisecond);

}  // namespace
