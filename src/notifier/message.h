#pragma once

// What a subsystem hands over to be sent, and the one function type it sends
// through. Subsystems build messages with pure functions next to their own types;
// the dispatcher (notifier/dispatcher.h) decides which configured channels carry
// them and delivers them off the caller's thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vesk::notifier {

// Where a message comes from; it picks the log texts of failed deliveries.
enum class Source { Incident, Metric, Threat, Leak, Report };

// "incident", "metric", "threat", "leak" or "report".
const char* sourceName(Source s);

struct Mail {
  std::string subject;
  std::string body;  // text/plain
};

// One alert as an alert manager sees it (the Alertmanager channel,
// notifier/alertmanager.h). Times are whole seconds since the epoch. Empty labels
// and annotations are left out.
struct AlertItem {
  std::string alertname;  // VeskIncident, VeskMetricAlert, VeskThreat or VeskLeak
  // Labels: what identifies the alert.
  std::string instance;  // the host; empty: the channel's own host name
  std::string kind;      // trigger kind, rule name, finding type or leaking metric
  std::string severity;  // critical or warning
  std::string service;   // the service concerned, where there is one
  std::string target;    // the core, device, mount or file, where a kind has several
  // Annotations: what describes it.
  std::string summary;      // one line
  std::string description;  // a few lines of detail
  std::string hotspot;      // incidents: the first suspect's hottest code location
  std::string incident;     // incidents: the incident directory's name
  int64_t startsAt = 0;     // 0: when it is posted
  // When it stops being active. 0: startsAt plus the channel's hold (the cooldown),
  // and at least a few minutes after the post, so a late delivery still counts.
  int64_t endsAt = 0;
  // Appended to web.public_url for the generator link; empty: the console's start.
  std::string consolePath;
};

// The alerts of one message; Alertmanager receives them in one post.
struct AlertFields {
  std::vector<AlertItem> alerts;
};

struct Message {
  Source source = Source::Report;
  // The chat robots: DingTalk shows the title, both show the Markdown. Empty
  // Markdown: not for the robots.
  std::string title;
  std::string markdown;
  // The e-mail channel, when the source mails this message.
  std::optional<Mail> mail;
  // The JSON text for the alert webhook; empty: not for the webhook.
  std::string webhookJSON;
  // For Alertmanager; unset or without alerts: not for Alertmanager.
  std::optional<AlertFields> alert;
  // The console view of what the message tells ("/#metrics"); empty: that of its
  // first alert. With web.public_url set, the robots and e-mail carry a link to it.
  std::string consolePath;
};

// web.public_url (trailing slashes dropped) joined with the message's console view;
// empty when either is missing.
std::string consoleLink(const std::string& publicURL, const Message& m);

// Hands one message over and returns at once; never waits on the network and never
// throws. Safe from any thread.
using Send = std::function<void(Message)>;
// The same, answering whether the message was accepted: it will be delivered or
// given up on each channel it is for (see Dispatcher::Submit).
using Submitter = std::function<bool(Message)>;

}  // namespace vesk::notifier
