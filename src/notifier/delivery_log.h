#pragma once

// The delivery log: the latest delivery attempts and outcomes of the dispatcher,
// kept in memory for the console (GET /api/notifications). The dispatcher's
// workers record into it; web handlers read copies. Every member may be called
// from any thread.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::notifier {

// What became of one attempt or one message on one channel.
enum class DeliveryState { Delivered, Retrying, GivenUp, Dropped };

// "delivered", "retrying", "given_up" or "dropped".
const char* deliveryStateName(DeliveryState s);

struct DeliveryEntry {
  int64_t time = 0;  // unix seconds
  uint64_t id = 0;   // the message id
  std::string source;
  std::string channel;
  DeliveryState state = DeliveryState::Delivered;
  int attempt = 0;
  std::string title;
  std::string reason;  // empty for a delivery; never a secret (see redactSecrets)
};

// Secrets replaced by "***": query and form values (access_token=, api_key=, key=,
// password=, secret=, sign=, token=, ...), JSON members with those names
// ("password": "...", also quoted inside another JSON string), the values of
// Authorization and Proxy-Authorization headers, Bearer tokens; userinfo in URLs
// ("//user:pass@") is dropped. A reason may quote a peer's answer, and a peer may
// echo the URL or the headers it was called with. Redact before cutting a text
// short: a cut can split a secret from the mark that identifies it.
std::string redactSecrets(std::string text);

class DeliveryLog {
 public:
  static constexpr size_t kDefaultCapacity = 500;
  explicit DeliveryLog(size_t capacity = kDefaultCapacity) : capacity_(capacity) {}

  // Keeps the entry (its reason redacted); the oldest goes beyond the capacity.
  void Record(DeliveryEntry e);
  // Newest first.
  std::vector<DeliveryEntry> Entries() const;
  // Deliveries pending (message and channel pairs) and messages in the spool.
  void SetDepth(size_t queueDepth, size_t spooled);
  size_t QueueDepth() const;
  size_t Spooled() const;
  // {"queue_depth":N,"spooled":N,"entries":[...]}, entries newest first, time in
  // local "YYYY-MM-DD HH:MM:SS", the id as a decimal string.
  std::string ToJSON() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::deque<DeliveryEntry> entries_;  // oldest first
  size_t queueDepth_ = 0;
  size_t spooled_ = 0;
};

}  // namespace vesk::notifier
