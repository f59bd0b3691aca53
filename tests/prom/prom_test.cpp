/*
 * Tests Render, which writes the data of the subsystems in Sources and the global telemetry
 * counters as Prometheus text. The first test feeds every subsystem, looks for fixed series lines,
 * and has promtool validate the whole output. The second renders an empty Sources to show that
 * absent subsystems drop only their own series while the counters and delivery gauges stay.
 */
#include "prom/prom.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "command/runner.h"
#include "config/config.h"
#include "leak/detector.h"
#include "metrics/collector.h"
#include "metrics/engine.h"
#include "samples/stores.h"
#include "support/temp_dir.h"
#include "telemetry/counters.h"
#include "threat/scanner.h"

namespace vesk::prom {
namespace {

// Everything a fully enabled daemon exports, checked by promtool.
TEST(Prometheus, FullExpositionPassesPromtool) {
  // The test is skipped where promtool cannot be found.
  if (!command::look("promtool")) GTEST_SKIP() << "promtool is not installed";
  // The service name contains quotes to exercise label escaping. The alert thresholds are set so
  // low that evaluation has rules to report.
  auto parsed = config::Parse(R"(
services:
  - {name: "web \"edge\"", pattern: nginx}
metrics: {alert: {enabled: true, debounce: 1, load_per_core: 0.0001, cpu_idle_min: 99.99}}
)");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  auto cfg = std::make_shared<const config::Config>(parsed.value());

  samples::StatsStore stats(cfg);
  // CPU 12.5 here is expected below as the ratio 0.125.
  stats.Record("nginx", "nginx: worker", 12.5, 3.25, 1000);
  samples::SysBuffer sys;
  // 55.5 appears as the system CPU ratio 0.555.
  sys.Append(1000, 55.5, 41);
  leak::Detector det(cfg, nullptr);
  // 80 samples with a steadily rising value feed the detector so a leak series is exported.
  for (int i = 0; i < 80; ++i) det.Observe("nginx", "nginx: worker", 1, 1 + i * 0.1, 1000 + i * 10);
  metrics::Collector col(10);
  col.Collect();
  // Two collections 300 ms apart give the collector an interval to turn into per-core and per-mode
  // ratios.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto snap = col.Collect();
  metrics::Engine eng(cfg->Metrics.Alert);
  eng.Evaluate(*snap, std::chrono::system_clock::now());
  // Counters are global, so they are reset before each Add below adds 1; counts left by other
  // tests would otherwise change the expected values.
  telemetry::ResetCounters();
  telemetry::Add(telemetry::kIncidents, {{"kind", "process_cpu"}});
  telemetry::Add(telemetry::kNotifyFailed, {{"channel", "dingtalk"}});
  telemetry::Add(telemetry::kClamAVFailed, {{"scanner", "clamscan"}});
  telemetry::Add(telemetry::kNotifyGivenUp, {{"channel", "wecom"}});
  telemetry::Add(telemetry::kCaptureFailed, {{"kind", "system_mem"}});
  telemetry::Set(telemetry::kNotifyQueueDepth, 3);
  telemetry::Set(telemetry::kNotifySpooled, 2);

  // The last source is left null.
  Sources src{&stats, &sys, &det, &col, &eng, nullptr};
  std::string text = Render(src);
  for (const char* want :
       {"# TYPE vesk_build_info gauge\nvesk_build_info{version=", "vesk_memory_total_bytes ",
        "vesk_cpu_mode_ratio{mode=\"idle\"} ", "vesk_core_used_ratio{core=\"cpu0\"} ",
        "vesk_system_cpu_ratio 0.555\n",
        "vesk_service_cpu_ratio{service=\"web \\\"edge\\\"\"} 0.125\n",
        "vesk_leak_leaking{resource=\"memory\",service=\"web \\\"edge\\\"\"} ",
        "# TYPE vesk_incidents_captured_total counter\n"
        "vesk_incidents_captured_total{kind=\"process_cpu\"} 1\n",
        "vesk_notifications_failed_total{channel=\"dingtalk\"} 1\n", "vesk_alerts_active{rule=",
        "# TYPE vesk_threat_clamav_failures_total counter\n"
        "vesk_threat_clamav_failures_total{scanner=\"clamscan\"} 1\n",
        "# TYPE vesk_notifications_given_up_total counter\n"
        "vesk_notifications_given_up_total{channel=\"wecom\"} 1\n",
        "vesk_incident_capture_failures_total{kind=\"system_mem\"} 1\n",
        "# TYPE vesk_notification_queue_depth gauge\nvesk_notification_queue_depth 3\n",
        "# TYPE vesk_notification_spool_messages gauge\nvesk_notification_spool_messages 2\n"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;

  testing::TempDir dir;
  std::string file = dir.write("metrics.txt", text);
  // promtool reads the exposition on stdin, and a nonzero exit code prints its complaints.
  auto r = command::runCore(command::seconds(30), "sh", {"-c", "promtool check metrics < " + file});
  EXPECT_EQ(r.code, 0) << r.output;
}

TEST(Prometheus, DisabledSubsystemsLeaveOnlyTheirOwnSeriesOut) {
  telemetry::ResetCounters();
  // With every source null, only the build info and the telemetry series should remain.
  std::string text = Render(Sources{});
  EXPECT_NE(text.find("vesk_build_info{"), std::string::npos);
  EXPECT_EQ(text.find("vesk_memory_total_bytes"), std::string::npos);
  EXPECT_EQ(text.find("vesk_service_cpu_ratio"), std::string::npos);
  // A counter family is declared even before anything is counted.
  EXPECT_NE(text.find("# TYPE vesk_notifications_sent_total counter"), std::string::npos);
  // The delivery gauges are there before any message, at zero.
  EXPECT_NE(text.find("\nvesk_notification_queue_depth 0\n"), std::string::npos) << text;
  // The surrounding newlines ensure the gauge is a whole line with exactly the value 0.
  EXPECT_NE(text.find("\nvesk_notification_spool_messages 0\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vesk::prom
