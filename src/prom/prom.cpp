/*
 * Builds the Prometheus text exposition for /metrics from whichever subsystems are present in
 * Sources, skipping each one whose pointer is null. Render always starts with vesk_build_info. It
 * then renders the latest metrics snapshot, the newest system and per-service samples, leak
 * trends, and counts of active alerts and threat findings. It finishes with the process-wide
 * telemetry counters and gauges. Each family is declared on the Exposition before its samples are
 * added. Values are converted to base units on the way out: percentages to 0-1 ratios, kilobytes
 * to bytes and milliseconds to seconds.
 */
#include "prom/prom.h"

#include <map>

#include "leak/detector.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "samples/stores.h"
#include "telemetry/exposition.h"
#include "threat/scanner.h"

#ifndef VESK_VERSION
// Builds that do not define VESK_VERSION report the version label as "dev".
#define VESK_VERSION "dev"
#endif

namespace vesk::prom {

namespace {

using telemetry::Exposition;
using telemetry::Labels;

double ratio(double pct) { return pct / 100.0; }

// Declares a family holding one gauge sample under the same name; the labels default to none.
void gauge(Exposition& e, const char* name, const char* help, double v, const Labels& l = {}) {
  e.family(name, help, "gauge").sample(name, l, v);
}

// Writes every field of one metrics snapshot. Families with one sample per item (cores, mounts,
// devices, interfaces) are declared once and then fed a sample per item. An empty list therefore
// declares the family and adds no samples.
void renderSnapshot(Exposition& e, const metrics::Snapshot& s) {
  gauge(e, "vesk_metrics_snapshot_timestamp_seconds", "Time of the latest metrics collection.",
        s.Timestamp);
  gauge(e, "vesk_uptime_seconds", "Seconds since the machine booted.", s.UptimeSec);
  e.family("vesk_cpu_mode_ratio", "Share of CPU time per mode since the previous collection.",
           "gauge");
  // Fixed order of CPU modes; each becomes one vesk_cpu_mode_ratio sample labelled by mode.
  const std::pair<const char*, double> modes[] = {
      {"user", s.CPU.User},       {"system", s.CPU.System}, {"nice", s.CPU.Nice},
      {"idle", s.CPU.Idle},       {"iowait", s.CPU.Iowait}, {"irq", s.CPU.IRQ},
      {"softirq", s.CPU.SoftIRQ}, {"steal", s.CPU.Steal}};
  for (const auto& [mode, v] : modes) e.sample("vesk_cpu_mode_ratio", {{"mode", mode}}, ratio(v));
  gauge(e, "vesk_cpu_used_ratio", "Share of CPU time not idle.", ratio(s.CPU.Used));
  e.family("vesk_core_used_ratio", "Busy share of one core.", "gauge");
  for (const auto& c : s.Cores) e.sample("vesk_core_used_ratio", {{"core", c.Name}}, ratio(c.Used));
  e.family("vesk_core_iowait_ratio", "I/O wait share of one core.", "gauge");
  for (const auto& c : s.Cores)
    e.sample("vesk_core_iowait_ratio", {{"core", c.Name}}, ratio(c.Iowait));
  e.family("vesk_load_average", "System load average.", "gauge");
  e.sample("vesk_load_average", {{"period", "1m"}}, s.Load.Load1);
  e.sample("vesk_load_average", {{"period", "5m"}}, s.Load.Load5);
  e.sample("vesk_load_average", {{"period", "15m"}}, s.Load.Load15);
  gauge(e, "vesk_cpus", "Logical CPUs listed in /proc/stat.", double(s.Load.NumCPU));
  gauge(e, "vesk_context_switches_per_second", "Context switches per second.",
        s.Context.ContextSwitchesPerSec);
  gauge(e, "vesk_interrupts_per_second", "Interrupts per second.", s.Context.InterruptsPerSec);
  gauge(e, "vesk_memory_total_bytes", "Physical memory.", double(s.Mem.TotalBytes));
  gauge(e, "vesk_memory_available_bytes", "Memory available for new work.",
        double(s.Mem.AvailableBytes));
  gauge(e, "vesk_memory_free_bytes", "Unused memory.", double(s.Mem.FreeBytes));
  gauge(e, "vesk_memory_used_bytes", "Memory in use.", double(s.Mem.UsedBytes));
  gauge(e, "vesk_memory_buffcache_bytes", "Buffers and page cache.", double(s.Mem.BuffCacheBytes));
  gauge(e, "vesk_memory_used_ratio", "Share of memory in use.", ratio(s.Mem.UsedPct));
  gauge(e, "vesk_swap_total_bytes", "Swap space.", double(s.Swap.TotalBytes));
  gauge(e, "vesk_swap_used_bytes", "Swap in use.", double(s.Swap.UsedBytes));
  gauge(e, "vesk_swap_used_ratio", "Share of swap in use.", ratio(s.Swap.UsedPct));
  e.family("vesk_swap_pages_per_second", "Pages swapped per second.", "gauge");
  e.sample("vesk_swap_pages_per_second", {{"direction", "in"}}, s.Swap.SiPerSec);
  e.sample("vesk_swap_pages_per_second", {{"direction", "out"}}, s.Swap.SoPerSec);

  // Shared shape of the per-mount families. The value callable maps one DiskUsage to a double, and
  // each mount gets a sample labelled by mount point and file system type.
  auto perMount = [&](const char* name, const char* help, auto value) {
    e.family(name, help, "gauge");
    for (const auto& d : s.Disks)
      e.sample(name, {{"mount", d.Mount}, {"fstype", d.Fstype}}, value(d));
  };
  perMount("vesk_filesystem_size_bytes", "File system size.",
           [](const metrics::DiskUsage& d) { return double(d.TotalBytes); });
  perMount("vesk_filesystem_used_bytes", "File system space in use.",
           [](const metrics::DiskUsage& d) { return double(d.UsedBytes); });
  perMount("vesk_filesystem_free_bytes", "File system space free for unprivileged users.",
           [](const metrics::DiskUsage& d) { return double(d.FreeBytes); });
  perMount("vesk_filesystem_inodes", "File system inodes.",
           [](const metrics::DiskUsage& d) { return double(d.InodesTotal); });
  perMount("vesk_filesystem_inodes_free", "Free file system inodes.",
           [](const metrics::DiskUsage& d) { return double(d.InodesFree); });

  // Same pattern as perMount, keyed by block device name.
  auto perDevice = [&](const char* name, const char* help, auto value) {
    e.family(name, help, "gauge");
    for (const auto& d : s.DiskIO) e.sample(name, {{"device", d.Device}}, value(d));
  };
  perDevice("vesk_disk_reads_per_second", "Completed reads per second.",
            [](const metrics::DiskIO& d) { return d.ReadsPerSec; });
  perDevice("vesk_disk_writes_per_second", "Completed writes per second.",
            [](const metrics::DiskIO& d) { return d.WritesPerSec; });
  // The collector gives kilobytes per second, and multiplying by 1024 yields bytes, so 2.5 KB/s is
  // exported as 2560.
  perDevice("vesk_disk_read_bytes_per_second", "Bytes read per second.",
            [](const metrics::DiskIO& d) { return d.ReadKBPerSec * 1024; });
  perDevice("vesk_disk_written_bytes_per_second", "Bytes written per second.",
            [](const metrics::DiskIO& d) { return d.WriteKBPerSec * 1024; });
  // Milliseconds to seconds: an await of 250 ms is exported as 0.25.
  perDevice("vesk_disk_await_seconds", "Mean time per completed request.",
            [](const metrics::DiskIO& d) { return d.AwaitMs / 1000; });
  perDevice("vesk_disk_utilization_ratio", "Busy share of wall time.",
            [](const metrics::DiskIO& d) { return ratio(d.UtilPct); });

  // Same pattern again, keyed by network interface name.
  auto perIface = [&](const char* name, const char* help, auto value) {
    e.family(name, help, "gauge");
    for (const auto& n : s.Net) e.sample(name, {{"interface", n.Iface}}, value(n));
  };
  perIface("vesk_network_receive_bytes_per_second", "Bytes received per second.",
           [](const metrics::NetStat& n) { return n.RxBytesPerSec; });
  perIface("vesk_network_transmit_bytes_per_second", "Bytes sent per second.",
           [](const metrics::NetStat& n) { return n.TxBytesPerSec; });
  perIface("vesk_network_receive_packets_per_second", "Packets received per second.",
           [](const metrics::NetStat& n) { return n.RxPktsPerSec; });
  perIface("vesk_network_transmit_packets_per_second", "Packets sent per second.",
           [](const metrics::NetStat& n) { return n.TxPktsPerSec; });
  perIface("vesk_network_receive_errors_per_second", "Receive errors per second.",
           [](const metrics::NetStat& n) { return n.RxErrsPerSec; });
  perIface("vesk_network_transmit_errors_per_second", "Transmit errors per second.",
           [](const metrics::NetStat& n) { return n.TxErrsPerSec; });
  perIface("vesk_network_receive_drops_per_second", "Received packets dropped per second.",
           [](const metrics::NetStat& n) { return n.RxDropPerSec; });
  perIface("vesk_network_transmit_drops_per_second", "Sent packets dropped per second.",
           [](const metrics::NetStat& n) { return n.TxDropPerSec; });

  // The "all" sample is read from TCP.Total; it is not summed from the three states listed here.
  e.family("vesk_tcp_connections", "TCP sockets by state (tcp and tcp6).", "gauge");
  e.sample("vesk_tcp_connections", {{"state", "established"}}, double(s.TCP.Established));
  e.sample("vesk_tcp_connections", {{"state", "time_wait"}}, double(s.TCP.TimeWait));
  e.sample("vesk_tcp_connections", {{"state", "close_wait"}}, double(s.TCP.CloseWait));
  e.sample("vesk_tcp_connections", {{"state", "all"}}, double(s.TCP.Total));
  e.family("vesk_processes", "Processes by state.", "gauge");
  e.sample("vesk_processes", {{"state", "all"}}, double(s.Procs.Total));
  e.sample("vesk_processes", {{"state", "running"}}, double(s.Procs.Running));
  e.sample("vesk_processes", {{"state", "zombie"}}, double(s.Procs.Zombie));
  gauge(e, "vesk_file_handles_allocated", "Allocated file handles.", double(s.FD.Allocated));
  gauge(e, "vesk_file_handles_max", "File handle limit.", double(s.FD.Max));
  // Typed counter rather than gauge, with a single unlabelled sample chained onto the family
  // declaration.
  e.family("vesk_oom_kills_total", "Processes killed by the OOM killer since boot.", "counter")
      .sample("vesk_oom_kills_total", double(s.OOM.KillTotal));
  // Exported as 1 while Warming is set and 0 otherwise; the rate gauges above are rendered either
  // way.
  gauge(e, "vesk_metrics_warming", "1 while rates have no previous collection to compare with.",
        s.Warming ? 1 : 0);
}

}  // namespace

// Assembles the exposition in a fixed section order. A section is left out when its source pointer
// is null. The snapshot section is also left out when Latest() yields nothing.
std::string Render(const Sources& src) {
  Exposition e;
  e.family("vesk_build_info", "Build of the running daemon.", "gauge")
      .sample("vesk_build_info", {{"version", VESK_VERSION}}, 1);

  if (src.metCol)
    if (auto snap = src.metCol->Latest()) renderSnapshot(e, *snap);

  if (src.sysBuf) {
    // Only the newest system sample is used. If Recent(1) yields nothing or an empty list, the
    // three system gauges are left out altogether.
    auto recent = src.sysBuf->Recent(1);
    if (recent && !recent->empty()) {
      const auto& s = recent->back();
      gauge(e, "vesk_system_cpu_ratio", "Machine CPU busy share of the latest sample.",
            ratio(s.CPU));
      gauge(e, "vesk_system_memory_ratio", "Machine used-memory share of the latest sample.",
            ratio(s.Mem));
      gauge(e, "vesk_system_sample_timestamp_seconds", "Time of the latest sample.", s.TS);
    }
  }

  if (src.stats) {
    // Uses the newest sample of each service. Both family headers are written even when no service
    // has a sample, and services whose series is null or empty are skipped.
    auto series = src.stats->RecentSeries(1);
    e.family("vesk_service_cpu_ratio", "CPU share of the whole machine, latest process sample.",
             "gauge");
    for (const auto& [svc, samples] : series)
      if (samples && !samples->empty())
        e.sample("vesk_service_cpu_ratio", {{"service", svc}}, ratio(samples->back().CPU));
    e.family("vesk_service_memory_ratio", "Resident memory share, latest process sample.", "gauge");
    for (const auto& [svc, samples] : series)
      if (samples && !samples->empty())
        e.sample("vesk_service_memory_ratio", {{"service", svc}}, ratio(samples->back().Mem));
  }

  if (src.leakDet) {
    auto statuses = src.leakDet->Statuses();
    // Each leak family gets two samples per service, one for CPU and one for memory, told apart by
    // the resource label. Slopes become ratios per second: 6 points per minute is exported as 6 /
    // 100 / 60 = 0.001.
    auto each = [&](const char* name, const char* help, auto value) {
      e.family(name, help, "gauge");
      for (const auto& st : statuses) {
        e.sample(name, {{"service", st.Service}, {"resource", "cpu"}}, value(st.CPU));
        e.sample(name, {{"service", st.Service}, {"resource", "memory"}}, value(st.Mem));
      }
    };
    // Slopes are fitted in percentage points per minute.
    each("vesk_leak_slope_ratio_per_second", "Fitted growth of the service's share per second.",
         [](const leak::MetricTrend& t) { return t.Slope / 100 / 60; });
    // R² is already unitless, so it is passed through unchanged.
    each("vesk_leak_r2", "Coefficient of determination of the fit.",
         [](const leak::MetricTrend& t) { return t.R2; });
    // Leaking is exported as 1.0 or 0.0 per service and resource.
    each("vesk_leak_leaking", "1 while sustained linear growth is detected.",
         [](const leak::MetricTrend& t) { return t.Leaking ? 1.0 : 0.0; });
  }

  if (src.metEng) {
    // Alerts are tallied per (rule, severity) pair. Two alerts with the same pair make one sample
    // of value 2, and std::map emits the samples ordered by rule, then severity. No active alerts
    // leaves the family without samples.
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& a : src.metEng->ActiveAlerts()) counts[{a.Rule, a.Severity}]++;
    e.family("vesk_alerts_active", "Active metric alerts by rule and severity.", "gauge");
    for (const auto& [k, n] : counts)
      e.sample("vesk_alerts_active", {{"rule", k.first}, {"severity", k.second}}, n);
  }

  if (src.threat) {
    // Same tally for the findings of the latest threat scan, keyed by (type, severity).
    std::map<std::pair<std::string, std::string>, int> counts;
    for (const auto& f : src.threat->Latest()) counts[{f.Type, f.Severity}]++;
    e.family("vesk_threat_findings", "Findings of the latest threat scan by type and severity.",
             "gauge");
    for (const auto& [k, n] : counts)
      e.sample("vesk_threat_findings", {{"type", k.first}, {"severity", k.second}}, n);
  }

  // Pairs a telemetry metric name with its help text. Only names listed here are rendered, in this
  // order; a recorded value under any other name is dropped.
  struct CounterHelp {
    std::string_view name;
    const char* help;
  };
  const CounterHelp counters[] = {
      {telemetry::kIncidents, "Incidents captured, by trigger kind."},
      {telemetry::kSuppressed, "Triggers suppressed by the cooldown, by kind."},
      {telemetry::kNotifySent, "Notifications delivered, by channel."},
      {telemetry::kNotifyFailed, "Notification attempts that failed, by channel."},
      {telemetry::kNotifyGivenUp,
       "Notifications given up (permanent rejection, attempts or age spent), by channel."},
      {telemetry::kCaptureFailed, "Incidents whose directory or meta could not be written."},
      {telemetry::kClamAVFailed, "ClamAV runs that could not scan, by scanner program."},
  };
  auto all = telemetry::Counters();
  // For each listed counter, every recorded value with that name is emitted with its own labels. A
  // counter that was never recorded gets a family declaration with no samples.
  for (const auto& c : counters) {
    e.family(c.name, c.help, "counter");
    for (const auto& v : all)
      if (v.name == c.name) e.sample(v.name, v.labels, v.value);
  }
  // The gauges are handled like the counters above, except that each one always gets at least one
  // sample.
  const CounterHelp gauges[] = {
      {telemetry::kNotifyQueueDepth, "Notification deliveries (message and channel) pending."},
      {telemetry::kNotifySpooled, "Messages in the notification spool."},
  };
  auto values = telemetry::Gauges();
  for (const auto& g : gauges) {
    e.family(g.name, g.help, "gauge");
    bool any = false;
    for (const auto& v : values)
      if (v.name == g.name) {
        e.sample(v.name, v.labels, v.value);
        any = true;
      }
    // A gauge with no recorded value is reported as an unlabelled 0, so queue depth and spool size
    // always have a sample.
    if (!any) e.sample(g.name, 0);
  }
  // The whole exposition text is built in memory and returned as one string.
  return e.str();
}

}  // namespace vesk::prom
