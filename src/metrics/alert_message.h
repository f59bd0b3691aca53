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
// "[vesk] <host> 系统告警(<level>) <n> 条"; the level is critical when any alert is.
std::string metricAlertSubject(const std::string& host, const std::vector<Alert>& alerts);
// {"alerts":[...],"host":...}
std::string metricWebhookBody(const std::string& host, const std::vector<Alert>& alerts);

// For the robots (title "vesk 告警"), e-mail (the same lines as plain text under the
// subject above: messages with control characters escaped, nothing escaped for
// Markdown) and the alert webhook.
notifier::Message metricAlertMessage(const std::string& host, const std::vector<Alert>& alerts);

}  // namespace vesk::metrics
