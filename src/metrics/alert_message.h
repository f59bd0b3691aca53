#pragma once

// The notification of fired metric alerts: pure functions of the host name and the
// alerts, callable from any thread.

#include <string>
#include <vector>

#include "metrics/engine.h"
#include "notifier/message.h"

namespace vesk::metrics {

// The Markdown alert text: a heading with the host, then one "- [severity] message"
// line per alert (the message escaped for Markdown), in order; no trailing newline.
std::string metricAlertText(const std::string& host, const std::vector<Alert>& alerts);
// "<host>: <what fired>", for example "web-1: 内存使用率 92%": the first critical alert
// (else the first) in a few words with its value, then "等 <n> 条" when more fired.
// Names of mounts and devices in it have control characters escaped and are cut.
std::string metricAlertTitle(const std::string& host, const std::vector<Alert>& alerts);
// "[vesk] " and the title.
std::string metricAlertSubject(const std::string& host, const std::vector<Alert>& alerts);
// {"alerts":[...],"host":...}
std::string metricWebhookBody(const std::string& host, const std::vector<Alert>& alerts);

// For the robots (titled as above), e-mail (the same lines as plain text under the
// subject above: messages with control characters escaped, nothing escaped for
// Markdown) and the alert webhook; its console view is the metrics tab.
notifier::Message metricAlertMessage(const std::string& host, const std::vector<Alert>& alerts);

}  // namespace vesk::metrics
