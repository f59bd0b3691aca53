#pragma once

// What a subsystem hands over to be sent, and the one function type it sends
// through. Subsystems build messages with pure functions next to their own types;
// the dispatcher (notifier/dispatcher.h) decides which configured channels carry
// them and delivers them off the caller's thread.

#include <functional>
#include <optional>
#include <string>

namespace vesk::notifier {

// Where a message comes from; it picks the log texts of failed deliveries.
enum class Source { Incident, Metric, Threat, Leak, Report };

// "incident", "metric", "threat", "leak" or "report".
const char* sourceName(Source s);

struct Mail {
  std::string subject;
  std::string body;  // text/plain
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
};

// Hands one message over and returns at once; never waits on the network and never
// throws. Safe from any thread.
using Send = std::function<void(Message)>;
// The same, answering whether the message was accepted: it will be delivered or
// given up on each channel it is for (see Dispatcher::Submit).
using Submitter = std::function<bool(Message)>;

}  // namespace vesk::notifier
