#pragma once

// The notification of new threat findings: pure functions of the host name and the
// findings, callable from any thread.

#include <string>
#include <vector>

#include "notifier/message.h"
#include "threat/scanner.h"

namespace vesk::threat {

// The Markdown alert text for new findings (no trailing newline); names, paths and
// reasons escaped for Markdown.
std::string threatAlertText(const std::string& host, const std::vector<Finding>& findings);
// {"host":...,"threats":[...]}
std::string threatWebhookBody(const std::string& host, const std::vector<Finding>& findings);

// One Alertmanager alert per finding: VeskThreat, kind the finding type, severity
// critical for high findings and warning for suspicious ones, target the path (or
// the name); active for the cooldown (the channel's hold).
notifier::AlertFields threatAlertFields(const std::string& host,
                                        const std::vector<Finding>& findings);

// "<host>: 疑似恶意程序 <name> (PID <pid>)": the first high finding (else the first),
// named by its name (else its path), the PID when it has one, then "等 <n> 项" when
// there are more. The name is cut to a few dozen bytes, control characters escaped.
std::string threatAlertTitle(const std::string& host, const std::vector<Finding>& findings);

// For the robots (titled as above), e-mail ("[vesk] " and the title, over the same
// lines as plain text: outside values with control characters escaped, nothing
// escaped for Markdown), the alert webhook and Alertmanager.
notifier::Message threatAlertMessage(const std::string& host, const std::vector<Finding>& findings);

}  // namespace vesk::threat
