#include "notifier/delivery_log.h"

#include <regex>

#include "base/json.h"
#include "base/timefmt.h"

namespace vesk::notifier {

const char* deliveryStateName(DeliveryState s) {
  switch (s) {
    case DeliveryState::Delivered:
      return "delivered";
    case DeliveryState::Retrying:
      return "retrying";
    case DeliveryState::GivenUp:
      return "given_up";
    case DeliveryState::Dropped:
      return "dropped";
  }
  return "unknown";
}

std::string redactSecrets(std::string text) {
  static const std::regex query(R"(((?:access_token|key|sign|secret|token|password)=)[^&\s"'<>]*)",
                                std::regex::icase);
  static const std::regex userinfo(R"(//[^/\s@"']*@)");
  text = std::regex_replace(text, query, "$1***");
  return std::regex_replace(text, userinfo, "//");
}

void DeliveryLog::Record(DeliveryEntry e) {
  e.reason = redactSecrets(std::move(e.reason));
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<DeliveryEntry> DeliveryLog::Entries() const {
  std::lock_guard lock(mu_);
  return std::vector<DeliveryEntry>(entries_.rbegin(), entries_.rend());
}

void DeliveryLog::SetDepth(size_t queueDepth, size_t spooled) {
  std::lock_guard lock(mu_);
  queueDepth_ = queueDepth;
  spooled_ = spooled;
}

size_t DeliveryLog::QueueDepth() const {
  std::lock_guard lock(mu_);
  return queueDepth_;
}

size_t DeliveryLog::Spooled() const {
  std::lock_guard lock(mu_);
  return spooled_;
}

std::string DeliveryLog::ToJSON() const {
  std::vector<DeliveryEntry> entries = Entries();
  json::Writer w;
  w.beginObject().field("queue_depth", QueueDepth()).field("spooled", Spooled());
  w.key("entries").beginArray();
  for (const auto& e : entries) {
    w.beginObject()
        .field("time", base::formatLocal(static_cast<std::time_t>(e.time), "%Y-%m-%d %H:%M:%S"))
        .field("id", std::to_string(e.id))
        .field("source", e.source)
        .field("channel", e.channel)
        .field("state", deliveryStateName(e.state))
        .field("attempt", e.attempt)
        .field("title", e.title)
        .field("reason", e.reason)
        .endObject();
  }
  return w.endArray().endObject().take();
}

}  // namespace vesk::notifier
