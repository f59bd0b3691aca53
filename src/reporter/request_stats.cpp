/*
 * Aggregate groups one service's records by method and path in first-seen order, keeping each
 * endpoint's count, total, maximum and every duration, while it counts status classes and collects
 * all durations. Two stable sorts over pointers to these groups give the busiest and the most
 * time-consuming endpoints. A partial sort of record positions picks the slowest requests. The
 * sorted list of all durations gives the overall percentiles. epAgg holds one endpoint's running
 * figures, and toStat turns one into a rounded EndpointStat.
 */
#include "reporter/request_stats.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

#include "base/round.h"
#include "samples/stores.h"

namespace vesk::reporter {

namespace {

// durations keeps every value so that toStat can take this endpoint's p95; an epAgg exists only
// once a record has counted into it.
struct epAgg {
  std::string method;
  std::string path;
  int64_t count = 0;
  double totalMs = 0;
  double maxMs = 0;
  std::vector<double> durations;
};

EndpointStat toStat(const epAgg& a) {
  EndpointStat s;
  s.Method = a.method;
  s.Path = a.path;
  s.Count = a.count;
  // The division is never by zero, because each epAgg is created by a record that then raises
  // count.
  s.AvgMs = base::round2(a.totalMs / static_cast<double>(a.count));
  s.P95Ms = base::round2(samples::percentile(a.durations, 95));
  s.MaxMs = base::round2(a.maxMs);
  s.TotalMs = base::round2(a.totalMs);
  return s;
}

// Sorting pointers leaves aggs in first-seen order, and stable_sort keeps equal keys in that
// order, so two endpoints with count 5 stay as first met; only the first limit entries reach
// toStat.
template <class Less>
std::vector<EndpointStat> top(const std::vector<epAgg>& aggs, size_t limit, Less byKeyDesc) {
  std::vector<const epAgg*> order;
  order.reserve(aggs.size());
  for (const epAgg& a : aggs) order.push_back(&a);
  std::stable_sort(order.begin(), order.end(),
                   [&](const epAgg* x, const epAgg* y) { return byKeyDesc(*x, *y); });
  std::vector<EndpointStat> out;
  for (size_t i = 0; i < order.size() && i < limit; ++i) out.push_back(toStat(*order[i]));
  return out;
}

}  // namespace

LogSummary Aggregate(const std::vector<Record>& records, int64_t limitArg) {
  LogSummary s;
  if (records.empty()) return s;
  // A limit of zero or less gives empty top lists and no slowest requests, while totals, status
  // classes and percentiles are still filled.
  size_t limit = limitArg > 0 ? static_cast<size_t>(limitArg) : 0;
  s.Total = static_cast<int64_t>(records.size());

  std::vector<epAgg> aggs;
  std::unordered_map<std::string, size_t> index;
  std::vector<double> all;
  all.reserve(records.size());
  std::string key;
  for (const Record& r : records) {
    // Status 404 counts under "4xx", and a status of 0 to 99 under "0xx".
    s.ByStatusClass[std::to_string(r.Status / 100) + "xx"]++;
    key.assign(r.Method).append(" ").append(r.Path);
    // The map stores an index, not a reference, because aggs may reallocate as endpoints are
    // added; fresh is true only for a new key.
    auto [it, fresh] = index.try_emplace(key, aggs.size());
    if (fresh) {
      aggs.emplace_back();
      aggs.back().method = r.Method;
      aggs.back().path = r.Path;
    }
    epAgg& a = aggs[it->second];
    a.count++;
    a.totalMs += r.DurationMs;
    if (r.DurationMs > a.maxMs) a.maxMs = r.DurationMs;
    a.durations.push_back(r.DurationMs);
    all.push_back(r.DurationMs);
  }

  s.TopByCount = top(aggs, limit, [](const epAgg& x, const epAgg& y) { return x.count > y.count; });
  s.TopByTotalTime =
      top(aggs, limit, [](const epAgg& x, const epAgg& y) { return x.totalMs > y.totalMs; });

  // The first `limit` of a stable sort by duration, descending: a partial sort
  // with the record position as tie-break gives the same entries.
  std::vector<size_t> idx(records.size());
  std::iota(idx.begin(), idx.end(), size_t{0});
  // k clamps the limit to the record count; a limit of 10 with 3 records sorts all 3.
  size_t k = std::min(limit, idx.size());
  std::partial_sort(idx.begin(), idx.begin() + static_cast<std::ptrdiff_t>(k), idx.end(),
                    [&](size_t a, size_t b) {
                      double da = records[a].DurationMs, db = records[b].DurationMs;
                      if (da != db) return da > db;
                      return a < b;
                    });
  for (size_t i = 0; i < k; ++i) {
    const Record& r = records[idx[i]];
    s.Slowest.push_back(SlowRecord{r.Method, r.Path, r.Status, base::round2(r.DurationMs)});
  }

  // Sorting once lets the three percentiles share one sorted list.
  std::sort(all.begin(), all.end());
  s.P50Ms = base::round2(samples::percentileSorted(all, 50));
  s.P95Ms = base::round2(samples::percentileSorted(all, 95));
  s.P99Ms = base::round2(samples::percentileSorted(all, 99));
  return s;
}

}  // namespace vesk::reporter
