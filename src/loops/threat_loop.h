#pragma once

// The threat loop: scans on a ticker, announces each new finding once through the
// notification Submitter, and reloads the signature files on a second ticker. Each
// task is its own thread. A finding counts as announced once its message was
// accepted (it is then delivered or given up by the dispatcher); a refused message
// leaves its findings new, so the next scan offers them again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/stop.h"
#include "base/worker.h"
#include "config/config.h"
#include "notifier/message.h"
#include "threat/scanner.h"

namespace vesk::loops {

// "type|path|name|pid": what makes a finding the same one across scans.
std::string findingKey(const threat::Finding& f);

// One scan cycle with the set of findings already announced. Owned by one task.
class ThreatAnnouncer {
 public:
  ThreatAnnouncer(const config::Config& cfg, threat::Scanner& scanner, notifier::Submitter send);
  // Scans at `now` (whole epoch seconds), logs every finding, announces the new
  // ones (one message) when threat.notify is on; returns the findings this cycle
  // announced (none when the message was refused). With
  // threat.notify off, or without a submitter, new findings are recorded as seen.
  std::vector<threat::Finding> cycle(int64_t now);
  size_t announced() const { return announced_.size(); }

 private:
  const config::Config& cfg_;
  threat::Scanner& scanner_;
  notifier::Submitter send_;
  std::set<std::string> announced_;
};

// Periods for tests; zero takes threat.interval_sec and
// threat.signature_db.reload_sec from the configuration.
struct ThreatLoopOptions {
  std::chrono::milliseconds scanPeriod{0};
  std::chrono::milliseconds reloadPeriod{0};
};

// The running loop's tasks. Dropping the handle stops the tasks and waits for them.
class ThreatLoop {
 public:
  ThreatLoop() = default;
  ThreatLoop(ThreatLoop&&) = default;
  ThreatLoop& operator=(ThreatLoop&&) = default;
  // Waits until both tasks have ended (after the stop signal).
  void Wait();

 private:
  friend ThreatLoop startThreatLoopWith(base::StopPtr, const config::Config&, threat::Scanner&,
                                        notifier::Submitter, ThreatLoopOptions);
  std::unique_ptr<base::Worker> scan_ = std::make_unique<base::Worker>();
  std::unique_ptr<base::Worker> reload_ = std::make_unique<base::Worker>();
};

// Starts the scan loop (one scan at once, then one per threat.interval_sec, never
// overlapping; with ClamAV enabled the task checks it first and warns when it
// cannot scan) and, when threat.signature_db.reload_sec > 0, the reload task; returns
// at once. Both end when root is stopped. The configuration is copied; the scanner
// must outlive the tasks.
ThreatLoop startThreatLoop(base::StopPtr root, const config::Config& cfg, threat::Scanner& scanner,
                           notifier::Submitter send);
ThreatLoop startThreatLoopWith(base::StopPtr root, const config::Config& cfg,
                               threat::Scanner& scanner, notifier::Submitter send,
                               ThreatLoopOptions options);

}  // namespace vesk::loops
