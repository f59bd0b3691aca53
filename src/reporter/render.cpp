/*
 * Renders the hourly report as Markdown and the short push summary from already aggregated
 * figures. BuildMarkdown writes a title, the system overview, a top-5 table of services by average
 * CPU, then one section per service with its resource figures and, through requestSection, its
 * request tables. Method names pass through cell and paths through tableCodeSpan, so text from the
 * logs stays inside one table cell. BuildBriefSummary lists the three busiest services by request
 * count. The number helpers are shared by both documents.
 */
#include "reporter/render.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/round.h"
#include "base/strings.h"
#include "base/timefmt.h"

namespace vesk::reporter {

namespace {

using base::sprintf;

// Request methods and paths come from the access logs, which whoever sends a
// request writes: one value must stay one cell of one row.
std::string cell(const std::string& text) { return base::escapeTableCell(text); }

// Each row ends in '\n'; line(out, "") makes the blank separator lines Markdown needs between
// blocks.
void line(std::string& out, const std::string& text) {
  out += text;
  out += '\n';
}

// The separator row has seven columns, matching both top-10 tables that use this header.
void endpointHeader(std::string& out, const char* title, const char* columns) {
  line(out, title);
  line(out, "");
  line(out, columns);
  line(out, "|---|---|---|---|---|---|---|");
}

// With no requests only a notice is written and the tables are skipped; otherwise rank restarts at
// 1 in each table and follows the order of the lists Aggregate produced.
void requestSection(std::string& out, const LogSummary& s) {
  if (s.Total == 0) {
    line(out, "本小时无新增日志记录");
    line(out, "");
    return;
  }
  line(out, "- 总请求数: " + commaInt(s.Total));
  line(out,
       "- 状态码: " + statusClassLine(s.ByStatusClass) + sprintf("  错误率: %.2f%%", errorRate(s)));
  line(out, sprintf("- 延迟: p50 %.1fms / p95 %.1fms / p99 %.1fms", s.P50Ms, s.P95Ms, s.P99Ms));
  line(out, "");
  endpointHeader(out, "**TOP 10 接口（按请求次数）**",
                 "| # | Method | Path | Count | Avg ms | p95 ms | Max ms |");
  int rank = 0;
  // Paths go through tableCodeSpan rather than cell, so they show as code inside their cell.
  for (const EndpointStat& e : s.TopByCount)
    line(out, sprintf("| %d | %s | %s | %s | %.2f | %.2f | %.2f |", ++rank, cell(e.Method),
                      base::tableCodeSpan(e.Path), commaInt(e.Count), e.AvgMs, e.P95Ms, e.MaxMs));
  line(out, "");
  endpointHeader(out, "**TOP 10 接口（按总耗时）**",
                 "| # | Method | Path | Count | Total ms | Avg ms | p95 ms |");
  rank = 0;
  for (const EndpointStat& e : s.TopByTotalTime)
    line(out, sprintf("| %d | %s | %s | %s | %s | %.2f | %.2f |", ++rank, cell(e.Method),
                      base::tableCodeSpan(e.Path), commaInt(e.Count), commaIntF(e.TotalMs), e.AvgMs,
                      e.P95Ms));
  line(out, "");
  line(out, "**最慢 10 个请求**");
  line(out, "");
  line(out, "| # | Method | Path | Status | Duration ms |");
  line(out, "|---|---|---|---|---|");
  rank = 0;
  for (const SlowRecord& r : s.Slowest)
    line(out, sprintf("| %d | %s | %s | %d | %.2f |", ++rank, cell(r.Method),
                      base::tableCodeSpan(r.Path), r.Status, r.DurationMs));
  line(out, "");
}

}  // namespace

// A class missing from the map counts as 0, e.g. 4xx=3 and 5xx=1 out of 124 requests give
// 4/124*100 = 3.2258, rounded to 3.23.
double errorRate(const LogSummary& s) {
  if (s.Total == 0) return 0;
  auto count = [&](const char* c) {
    auto it = s.ByStatusClass.find(c);
    return it == s.ByStatusClass.end() ? int64_t{0} : it->second;
  };
  double errors = static_cast<double>(count("4xx") + count("5xx"));
  return base::round2(errors / static_cast<double>(s.Total) * 100);
}

// Classes come in map key order and " / " goes only between entries; an empty map gives an empty
// string.
std::string statusClassLine(const std::map<std::string, int64_t>& classes) {
  std::string out;
  for (const auto& [name, n] : classes) {
    if (!out.empty()) out += " / ";
    out += sprintf("%s=%d", name, n);
  }
  return out;
}

std::string commaInt(int64_t n) {
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN valid: 0 - 2^63 as uint64 is 2^63.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string digits = std::to_string(mag);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each digit whose remaining count is a multiple of 3: for "1234567", i=1
    // leaves 6 and i=4 leaves 3, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return neg ? "-" + out : out;
}

std::string commaIntF(double f) {
  // Halves round upward: 2.5 gives 3, -2.5 gives trunc(-2.0) = -2.
  double v = std::trunc(f + 0.5);
  // NaN is the only value unequal to itself, so it prints as "0".
  if (!(v == v)) return "0";
  // Values at or beyond ±2^63, infinities included, are clamped before the cast, because
  // converting an out-of-range double to int64 is undefined.
  if (v >= 9.2233720368547758e18) return commaInt(INT64_MAX);
  if (v <= -9.2233720368547758e18) return commaInt(INT64_MIN);
  return commaInt(static_cast<int64_t>(v));
}

std::vector<svcSummary> sortedByCPUAvg(const std::map<std::string, samples::ResourceSummary>& m) {
  std::vector<svcSummary> out;
  out.reserve(m.size());
  for (const auto& [name, res] : m) out.push_back(svcSummary{name, res});
  // The stable sort keeps the map's name order among services with equal CPUAvg.
  std::stable_sort(out.begin(), out.end(), [](const svcSummary& a, const svcSummary& b) {
    return a.res.CPUAvg > b.res.CPUAvg;
  });
  return out;
}

std::string BuildMarkdown(std::time_t start, std::time_t end,
                          const std::map<std::string, samples::ResourceSummary>& resources,
                          const std::map<std::string, LogSummary>& requests,
                          const SystemOverview& ov, const std::string& hostname,
                          std::time_t generatedAt) {
  std::string out;
  out.reserve(4096);
  // The title shows the start as date and hour and the end as hour only.
  line(out, sprintf("# 小时报告 %s ~ %s", base::formatLocal(start, "%Y-%m-%d %H:00"),
                    base::formatLocal(end, "%H:00")));
  line(out, "");
  line(out, sprintf("主机: `%s`  |  生成时间: `%s`", hostname, base::isoLocal(generatedAt)));
  line(out, "");
  line(out, "## 系统概览");
  line(out, "");
  line(out, sprintf("- CPU: 平均 %.1f%% / 最大 %.1f%%", ov.CPUAvg, ov.CPUMax));
  line(out, sprintf("- 内存: 平均 %.1f%% / 最大 %.1f%%", ov.MemAvg, ov.MemMax));
  line(out, sprintf("- 负载(1/5/15): %.2f / %.2f / %.2f", ov.Load1, ov.Load5, ov.Load15));
  if (!ov.Disks.empty()) {
    line(out, "- 磁盘使用:");
    for (const DiskUsage& d : ov.Disks)
      line(out,
           sprintf("  - %s %.1f%% (free %.1f GB)", base::codeSpan(d.Mount), d.Percent, d.FreeGB));
  }
  line(out, sprintf("- 系统采样次数: %d", ov.SampleCount));
  line(out, "");

  std::vector<svcSummary> sorted = sortedByCPUAvg(resources);
  // The ranking appears only when some service has samples; rank counts only printed rows, so
  // services without samples neither take a place nor count towards the five.
  bool anySamples = std::any_of(sorted.begin(), sorted.end(),
                                [](const svcSummary& s) { return s.res.Count > 0; });
  if (anySamples) {
    line(out, "## 资源消耗排名（按平均 CPU）");
    line(out, "");
    line(out, "| # | 服务 | CPU 平均 | CPU p95 | CPU 最大 | MEM 平均 | MEM 最大 |");
    line(out, "|---|---|---|---|---|---|---|");
    int rank = 0;
    for (const svcSummary& s : sorted) {
      if (s.res.Count <= 0) continue;
      if (rank == 5) break;
      const samples::ResourceSummary& r = s.res;
      line(out, sprintf("| %d | %s | %.1f%% | %.1f%% | %.1f%% | %.1f%% | %.1f%% |", ++rank,
                        cell(s.name), r.CPUAvg, r.CPUP95, r.CPUMax, r.MemAvg, r.MemMax));
    }
    line(out, "");
  }

  line(out, "## 各服务详情");
  line(out, "");
  // The details loop is driven by the resources map, so a service present only in requests is
  // never listed.
  if (resources.empty()) {
    line(out, "_未登记任何服务_");
    return out;
  }
  for (const svcSummary& s : sorted) {
    const samples::ResourceSummary& r = s.res;
    line(out, "### " + s.name);
    line(out, "");
    line(out, "**资源消耗**");
    line(out, "");
    if (r.Count > 0) {
      line(out,
           sprintf("- CPU: 平均 %.1f%% / p95 %.1f%% / 最大 %.1f%%", r.CPUAvg, r.CPUP95, r.CPUMax));
      line(out,
           sprintf("- 内存: 平均 %.1f%% / p95 %.1f%% / 最大 %.1f%%", r.MemAvg, r.MemP95, r.MemMax));
      line(out, sprintf("- 采样次数: %d", r.Count));
    } else {
      line(out, "_本小时无资源采样_");
    }
    line(out, "");
    line(out, "**请求统计**");
    line(out, "");
    // A missing entry means the service has no access logs; an entry with Total 0 gets the "no new
    // records" line instead.
    auto it = requests.find(s.name);
    if (it == requests.end()) {
      line(out, "_(未配置 access_logs)_");
      line(out, "");
    } else {
      requestSection(out, it->second);
    }
  }
  return out;
}

notifier::Message summaryMessage(std::string brief) {
  notifier::Message m;
  m.source = notifier::Source::Report;
  m.title = "vesk 告警";
  m.markdown = std::move(brief);
  return m;
}

// Services are ordered by Total, descending, with ties kept in name order by the stable sort. The
// pointers refer into requests, which outlives this call.
std::string BuildBriefSummary(std::time_t start, std::time_t end,
                              const std::map<std::string, LogSummary>& requests,
                              const std::string& hostname, const SystemOverview& ov,
                              const std::string& reportPath) {
  std::vector<std::string> lines;
  lines.push_back(sprintf("## 小时报告 %s ~ %s", base::formatLocal(start, "%m-%d %H:00"),
                          base::formatLocal(end, "%H:00")));
  lines.push_back(sprintf("- 主机: `%s`", hostname));
  lines.push_back(sprintf("- 系统 CPU: 平均 %.1f%% (最大 %.1f%%)  内存: 平均 %.1f%% (最大 %.1f%%)",
                          ov.CPUAvg, ov.CPUMax, ov.MemAvg, ov.MemMax));
  if (!requests.empty()) {
    lines.push_back("- 流量 Top:");
    std::vector<std::pair<std::string, const LogSummary*>> order;
    for (const auto& [name, s] : requests) order.emplace_back(name, &s);
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
      return a.second->Total > b.second->Total;
    });
    for (size_t i = 0; i < order.size() && i < 3; ++i) {
      const LogSummary& s = *order[i].second;
      lines.push_back(sprintf("  - %s: %s req, p95 %.0fms, err %.1f%%", order[i].first,
                              commaInt(s.Total), s.P95Ms, errorRate(s)));
    }
  }
  lines.push_back(sprintf("- 完整报告: `%s`", reportPath));
  std::string out;
  // Lines are joined without a trailing newline, unlike BuildMarkdown's output.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace vesk::reporter
