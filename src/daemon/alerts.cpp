/*
 * Turns a collected incident into its human outputs: repair advice written to repair.md, a
 * Markdown alert, and one notifier message. alertIncident runs them in order: buildRepair first,
 * so buildAlert's check for repair.md sees the file just written. emailDue decides whether the
 * message carries a mail copy, and incidentAlertFields adds the Alertmanager item. Suspects are
 * looked up in the meta's maps by the PID's decimal text.
 */
#include "daemon/alerts.h"

#include <ctime>
#include <exception>
#include <vector>

#include "base/crypto.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "logging/logging.h"
#include "repair/report.h"

namespace vesk::daemon {

namespace {

// Strips trailing slashes before taking the last component: "/data/inc/x/" gives "x", while "/"
// and "///" stay "/".
std::string baseName(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  size_t slash = path.rfind('/');
  return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

std::string buildRepair(const leak::Detector* det, const model::IncidentMeta& meta,
                        const std::string& dir) {
  std::vector<leak::LeakStatus> statuses;
  // With no detector the statuses stay empty, and the report is built without leak data.
  if (det != nullptr) statuses = det->Statuses();
  std::string text = repair::BuildReport(meta, dir, statuses);
  // A failed write only logs; the text is still returned for the mail body.
  if (Status err = base::writeFileWhole(base::joinPath(dir, "repair.md"), text); !err.ok())
    logging::Warnf("write repair.md failed: %v", err.error());
  return text;
}

std::string buildAlert(const config::Config& cfg, const model::IncidentMeta& meta,
                       const std::string& dir) {
  using base::sprintf;
  std::vector<std::string> lines;
  lines.push_back(sprintf("## [vesk] %s 触发 %s", meta.Hostname, meta.Kind));
  lines.push_back(sprintf("- 时间: %s", meta.Datetime));
  lines.push_back(sprintf("- 系统 CPU: %.1f%%  内存: %.1f%%", meta.SystemCPU, meta.SystemMem));
  lines.push_back("- Top 嫌疑进程:");
  size_t shown = 0;
  for (int64_t pid : meta.SuspectPIDs) {
    // Counts before comparing, so the fourth PID breaks the loop: five suspects show only the
    // first three, in SuspectPIDs order.
    if (shown++ == 3) break;
    std::string key = base::itoa(pid);
    // A PID missing from a map yields "", which later becomes "?" for the language or a skipped
    // hotspot line.
    auto text = [&](const std::map<std::string, std::string>& m) {
      auto it = m.find(key);
      return it == m.end() ? std::string() : it->second;
    };
    std::string lang = text(meta.SuspectLangs);
    if (lang.empty()) lang = "?";
    model::ProcMetric pm;
    // Without metrics the line shows the default-constructed ProcMetric values.
    if (auto it = meta.SuspectMetrics.find(key); it != meta.SuspectMetrics.end()) pm = it->second;
    // The service falls back to the process name, and the hotspot names functions
    // and files of the suspect's own program: both are the suspect's to choose.
    lines.push_back(sprintf("  - [%s] %s PID %d cpu=%.1f%% mem=%.1f%%", lang,
                            base::escapeMarkdown(text(meta.SuspectServices)), pid, pm.CPU, pm.Mem));
    std::string hotspot = text(meta.SuspectHotspots);
    if (!hotspot.empty()) lines.push_back("    " + base::escapeMarkdown(hotspot));
  }
  lines.push_back(sprintf("- 本机现场目录: `%s`", dir));
  // Tests the disk, not the build result, so the hint is left out when buildRepair's write failed.
  if (base::pathExists(base::joinPath(dir, "repair.md")))
    lines.push_back("- 修复建议: 见现场目录 `repair.md`（或 Web 事件详情）");
  if (cfg.Aggregate.Enabled) {
    // Built as central path / host / date of the incident timestamp / incident directory name.
    lines.push_back(sprintf("- 汇聚目录: `%s/%s/%s/%s`", cfg.Aggregate.CentralPath, meta.Hostname,
                            base::dateText(static_cast<std::time_t>(meta.Timestamp)),
                            baseName(dir)));
  }
  return base::join(lines, "\n");
}

bool emailDue(const config::Config& cfg, const model::IncidentMeta& meta) {
  const config::EmailNotify& e = cfg.Notify.Email;
  if (!cfg.Notify.Enabled || !e.Enabled) return false;
  // Mail is skipped only when both are below. With thresholds 90/80, CPU 95 and memory 40 still
  // send.
  if (meta.SystemCPU < e.CPUPercent && meta.SystemMem < e.MemPercent) {
    logging::Infof(
        "email skipped: sys_cpu=%.1f sys_mem=%.1f below email thresholds (cpu>=%.0f or "
        "mem>=%.0f)",
        meta.SystemCPU, meta.SystemMem, e.CPUPercent, e.MemPercent);
    return false;
  }
  return true;
}

notifier::Message incidentMessage(const model::IncidentMeta& meta, const std::string& alert,
                                  const std::string& repair, bool mail) {
  notifier::Message m;
  m.source = notifier::Source::Incident;
  m.title = "vesk 触发";
  m.markdown = alert;
  if (mail) {
    // The body is the alert, a line of 40 '=' characters, then the repair advice.
    m.mail = notifier::Mail{base::sprintf("[vesk] %s %s 报警 (CPU %.0f%% / MEM %.0f%%)",
                                          meta.Hostname, meta.Kind, meta.SystemCPU, meta.SystemMem),
                            alert + "\n\n" + std::string(40, '=') + "\n\n" + repair};
  }
  return m;
}

notifier::AlertFields incidentAlertFields(const model::IncidentMeta& meta, const std::string& dir) {
  notifier::AlertItem a;
  a.alertname = "VeskIncident";
  a.instance = meta.Hostname;
  a.kind = meta.Kind;
  a.severity = "critical";
  a.summary = base::sprintf("%s %s: CPU %.1f%% MEM %.1f%%", meta.Hostname, meta.Kind,
                            meta.SystemCPU, meta.SystemMem);
  std::vector<std::string> suspects;
  for (int64_t pid : meta.SuspectPIDs) {
    std::string key = base::itoa(pid);
    auto text = [&](const std::map<std::string, std::string>& m) {
      auto it = m.find(key);
      return it == m.end() ? std::string() : it->second;
    };
    std::string service = text(meta.SuspectServices), hotspot = text(meta.SuspectHotspots);
    // Takes the first non-empty service and hotspot from any suspect, even past the third.
    if (a.service.empty()) a.service = service;
    if (a.hotspot.empty()) a.hotspot = hotspot;
    // Only the first three suspects enter the description, but the loop keeps scanning for a
    // service and hotspot.
    if (suspects.size() < 3) {
      model::ProcMetric pm;
      if (auto it = meta.SuspectMetrics.find(key); it != meta.SuspectMetrics.end()) pm = it->second;
      suspects.push_back(base::sprintf("PID %d %s cpu=%.1f%% mem=%.1f%%", pid,
                                       service.empty() ? std::string("?") : service, pm.CPU,
                                       pm.Mem));
    }
  }
  a.description = base::join(suspects, "\n");
  a.incident = baseName(dir);
  a.startsAt = static_cast<int64_t>(meta.Timestamp);
  // The directory name is query-escaped so it is safe in the console link's fragment.
  a.consolePath = "/#incidents/" + base::queryEscape(a.incident);
  return notifier::AlertFields{{a}};
}

void alertIncident(const config::Config& cfg, const leak::Detector* det,
                   const model::TriggerEvent& event, const std::string& dir,
                   const model::IncidentMeta& meta, const notifier::Send& send) {
  (void)event;  // the record carries everything the alerts show
  // Any std::exception from building or sending is logged here, so the daemon loop never sees it.
  try {
    std::string repairText = buildRepair(det, meta, dir);
    std::string alert = buildAlert(cfg, meta, dir);
    // With no sender, repair.md is still written but nothing is dispatched.
    if (send) {
      notifier::Message m = incidentMessage(meta, alert, repairText, emailDue(cfg, meta));
      m.alert = incidentAlertFields(meta, dir);
      send(std::move(m));
    }
  } catch (const std::exception& ex) {
    logging::Errorf("incident alerts failed: %s", std::string(ex.what()));
  }
}

}  // namespace vesk::daemon
