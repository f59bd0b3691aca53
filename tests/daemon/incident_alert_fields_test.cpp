// The incident as an Alertmanager alert, on the message alertIncident hands over.
#include <gtest/gtest.h>

#include "base/fs.h"
#include "daemon/alerts.h"
#include "support/temp_dir.h"

namespace vesk::daemon {
namespace {

// The directory is created under a temporary root, and its last path component becomes both
// a.incident and the console path. Config, recorder and trigger are all defaults, so every
// expected field comes from dir and m.
TEST(IncidentAlertFields, KindSuspectsHotspotAndDirectory) {
  testing::TempDir root;
  std::string dir = base::joinPath(root.path(), "incidents/20270115-075900-process_cpu");
  ASSERT_TRUE(base::mkdirAll(dir).ok());
  model::IncidentMeta m;
  m.Kind = "process_cpu";
  // The fractional part is dropped: startsAt is expected as 1800000000.
  m.Timestamp = 1800000000.4;
  m.Hostname = "web-1";
  m.SystemCPU = 91;
  m.SystemMem = 40.25;
  m.SuspectPIDs = {101, 102, 103, 104};
  // Only 101 and 102 have metrics, so 103 is expected with cpu=0.0% mem=0.0%. 104 is a suspect but
  // appears nowhere in the description. Values print with one decimal: 45.06 as 45.1 and 1.25 as
  // 1.2.
  m.SuspectMetrics = {{"101", {45.06, 3.2, 180}}, {"102", {30, 1.25, 120}}};
  // 101 has no service, so it shows "?" in the description. a.service takes 102's "api", the first
  // suspect in PID order that has a service.
  m.SuspectServices = {{"102", "api"}, {"103", "worker"}};
  // 101's hotspot is empty, so a.hotspot comes from 103's entry.
  m.SuspectHotspots = {{"101", ""}, {"103", "[cpu] main.spin (/src/a.go:7) 88.0%"}};

  std::vector<notifier::Message> sent;
  alertIncident(config::Config{}, nullptr, model::TriggerEvent{}, dir, m,
                [&](notifier::Message msg) { sent.push_back(std::move(msg)); });
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_TRUE(sent[0].alert);
  ASSERT_EQ(sent[0].alert->alerts.size(), 1u);
  const notifier::AlertItem& a = sent[0].alert->alerts[0];
  EXPECT_EQ(a.alertname, "VeskIncident");
  EXPECT_EQ(a.instance, "web-1");
  EXPECT_EQ(a.kind, "process_cpu");
  EXPECT_EQ(a.severity, "critical");
  EXPECT_EQ(a.service, "api");  // the first suspect that has one
  EXPECT_EQ(a.hotspot, "[cpu] main.spin (/src/a.go:7) 88.0%");
  EXPECT_EQ(a.incident, "20270115-075900-process_cpu");
  // SystemMem 40.25 is expected as 40.2, and SystemCPU 91 as 91.0.
  EXPECT_EQ(a.summary, "web-1 process_cpu: CPU 91.0% MEM 40.2%");
  EXPECT_EQ(a.description,
            "PID 101 ? cpu=45.1% mem=3.2%\nPID 102 api cpu=30.0% mem=1.2%\n"
            "PID 103 worker cpu=0.0% mem=0.0%");
  EXPECT_EQ(a.startsAt, 1800000000);
  EXPECT_EQ(a.endsAt, 0);
  EXPECT_EQ(a.consolePath, "/#incidents/20270115-075900-process_cpu");
}

}  // namespace
}  // namespace vesk::daemon
