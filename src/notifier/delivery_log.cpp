#include "notifier/delivery_log.h"

#include <strings.h>

#include <cctype>
#include <string_view>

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
  // Plain scanning rather than std::regex: a worker still running at process exit
  // (a transfer past Stop's bound) must not depend on a static's destruction order.
  static constexpr std::string_view keys[] = {"access_token", "key",   "sign",
                                              "secret",       "token", "password"};
  auto isWord = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  auto isEnd = [](char c) {
    return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' ||
           std::isspace(static_cast<unsigned char>(c));
  };
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool secret = false;
    if (i == 0 || !isWord(text[i - 1])) {
      for (std::string_view k : keys) {
        if (text.size() - i > k.size() && strncasecmp(text.data() + i, k.data(), k.size()) == 0 &&
            text[i + k.size()] == '=') {
          out.append(text, i, k.size() + 1).append("***");
          i += k.size() + 1;
          while (i < text.size() && !isEnd(text[i])) i++;
          secret = true;
          break;
        }
      }
    }
    if (secret) continue;
    if (text.compare(i, 2, "//") == 0) {  // "//user:password@host": the userinfo goes
      size_t j = i + 2;
      while (j < text.size() && text[j] != '/' && text[j] != '@' && !isEnd(text[j])) j++;
      if (j < text.size() && text[j] == '@') {
        out += "//";
        i = j + 1;
        continue;
      }
    }
    out += text[i++];
  }
  return out;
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
