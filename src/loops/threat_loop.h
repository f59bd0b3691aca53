#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "config/config.h"
#include "notifier/im.h"
#include "threat/scanner.h"

namespace vesk::loops {

// "type|path|name|pid": what makes a finding the same one across scans.
std::string findingKey(const threat::Finding& f);

// The Markdown alert text for new findings (no trailing newline).
std::string threatAlertText(const std::string& host, const std::vector<threat::Finding>& findings);
// {"host":...,"threats":[...]}
std::string threatWebhookBody(const std::string& host,
                              const std::vector<threat::Finding>& findings);

// Delivers one non-empty list of new findings: the IM callback, then e-mail (when
// notify.enabled and notify.email.enabled), then the metrics.alert.webhook URL
// (when set). Failures are logged and not retried.
void sendThreatAlerts(const config::Config& cfg, const std::vector<threat::Finding>& findings,
                      const notifier::IMNotify& notify);

// One scan cycle with the set of findings already announced. Owned by one task.
class ThreatAnnouncer {
 public:
  ThreatAnnouncer(const config::Config& cfg, threat::Scanner& scanner, notifier::IMNotify notify);
  // Scans at `now` (whole epoch seconds), logs every finding, announces the new
  // ones when threat.notify is on; returns the new findings.
  std::vector<threat::Finding> cycle(int64_t now);
  size_t announced() const { return announced_.size(); }

 private:
  const config::Config& cfg_;
  threat::Scanner& scanner_;
  notifier::IMNotify notify_;
  std::set<std::string> announced_;
};

// Periods for tests; zero takes threat.interval_sec and
// threat.signature_db.reload_sec from the configuration.
struct ThreatLoopOptions {
  std::chrono::milliseconds scanPeriod{0};
  std::chrono::milliseconds reloadPeriod{0};
};

// The running loop's tasks. Dropping the handle leaves them running until the stop
// signal fires; Wait joins them (after the stop signal).
class ThreatLoop {
 public:
  ThreatLoop() = default;
  ThreatLoop(ThreatLoop&&) = default;
  ThreatLoop& operator=(ThreatLoop&& other) noexcept;
  ~ThreatLoop();
  void Wait();

 private:
  void detach();
  friend ThreatLoop startThreatLoopWith(base::StopPtr, const config::Config&, threat::Scanner&,
                                        notifier::IMNotify, ThreatLoopOptions);
  std::thread scan_;
  std::thread reload_;
};

// Starts the scan loop (one scan at once, then one per threat.interval_sec, never
// overlapping) and, when threat.signature_db.reload_sec > 0, the reload task; returns
// at once. Both end when root is stopped. The configuration is copied; the scanner
// must outlive the tasks.
ThreatLoop startThreatLoop(base::StopPtr root, const config::Config& cfg, threat::Scanner& scanner,
                           notifier::IMNotify notify);
ThreatLoop startThreatLoopWith(base::StopPtr root, const config::Config& cfg,
                               threat::Scanner& scanner, notifier::IMNotify notify,
                               ThreatLoopOptions options);

}  // namespace vesk::loops
