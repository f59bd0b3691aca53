#pragma once

// The one dispatcher of outbound notifications. Subsystems hand messages over
// through Submit (or the Send made by sender()) from any thread, also under their
// own locks: Submit only queues (and writes the message's spool file). Each
// configured channel has its own worker thread and queue, so a channel that fails
// or hangs never delays another one.
//
// A failed attempt is retried with exponential back-off and jitter: by default the
// first retry 5 s after the failure, then 10 s, 20 s, ... doubling up to 10 min
// between attempts, each delay varied by up to 20 % either way; a delivery is given
// up after 20 attempts or once it is 1 hour old, whichever comes first (about 12
// attempts in the hour). A permanent rejection (isPermanentFailure) is given up at
// once. Giving up is logged once, with the reason.
//
// With a spool directory, every accepted message is on disk until each of its
// channels delivered it or gave up (notifier/spool.h); the spool is loaded at
// construction, so what was pending at a stop or crash is delivered after the next
// start. The message id is the idempotency key: a channel's spool entry is removed
// before the delivery is acknowledged, and webhook bodies carry the id ("id", a
// decimal string, the last key) for a receiver to recognise a repeat after a crash
// between the post and that removal.
//
// At most 1,000 messages are pending by default; a new message beyond that gives up
// the oldest pending one (each of its channels logged "dropped", one warning).
//
// Thread-safety: every public member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "config/config.h"
#include "notifier/alertmanager.h"
#include "notifier/channel.h"
#include "notifier/delivery_log.h"
#include "notifier/message.h"
#include "notifier/notifier.h"

namespace vesk::notifier {

// The configured channels; an unset one is off.
struct Channels {
  struct Dingtalk {
    std::string webhook;
    std::string secret;
  };
  std::optional<Dingtalk> dingtalk;
  std::optional<std::string> wecom;  // the robot's webhook
  std::optional<EmailSettings> email;
  std::string webhook;  // the alert webhook URL; empty: off
  std::optional<AlertmanagerSettings> alertmanager;
  std::string proxy;  // notify.proxy, for the robots and the webhook
  // web.public_url: the robots and e-mail link each message to the console view of
  // what it tells (consoleLink); empty: no link.
  std::string publicURL;
};

// The e-mail settings of notify.email (whether or not it is enabled).
EmailSettings emailSettings(const config::EmailNotify& e);

// The robots, e-mail and Alertmanager when notify.enabled (each when enabled, a
// robot only with its webhook set, Alertmanager only with a URL), and
// metrics.alert.webhook when set, whether or not notify.enabled.
Channels channelsFromConfig(const config::Config& cfg);

// A failure that a retry would only repeat: "HTTP 4xx: ..." other than 408, 425 and
// 429, or a robot's answer (a JSON object) with a non-zero errcode other than the
// robots' "busy" and "too many messages" codes (-1, 45009, 130101, 410100). Every
// other failure (transport errors, 5xx, a body that is not JSON) is transient.
bool isPermanentFailure(const Reply& r);

struct RetryPolicy {
  std::chrono::milliseconds first{5000};  // delay after the first failure
  std::chrono::milliseconds cap{600000};  // largest delay
  double jitter = 0.2;                    // each delay is varied by up to this share
  int maxAttempts = 20;
  std::chrono::milliseconds maxAge{3600000};  // from the first hand-over
};

// The delay before attempt `failed + 1` after `failed` attempts failed (failed >= 1),
// without jitter: first * 2^(failed-1), at most cap.
std::chrono::milliseconds backoffDelay(const RetryPolicy& p, int failed);
// The delay with jitter; unit is a uniform random number in [0, 1).
std::chrono::milliseconds jitteredDelay(const RetryPolicy& p, int failed, double unit);

// One delivery attempt of one message on one channel.
struct Job {
  // The same for every channel of a message; increasing, starting at the
  // microseconds since the epoch when the dispatcher was made (and above every id
  // in the spool).
  uint64_t messageId = 0;
  Channel channel = Channel::Dingtalk;
  int attempt = 1;
  std::shared_ptr<const Message> message;
  // A robot message in parts: the parts an earlier attempt delivered (kept in
  // memory only; after a restart a split message is sent whole again).
  size_t firstPart = 0;
};

struct DispatcherOptions {
  // Messages pending at most (each with one or more channels to go).
  size_t capacity = 1000;
  RetryPolicy retry;
  // Where accepted messages wait on disk; empty: in memory only.
  std::string spoolDir;
  // Called on the channel's worker thread after each attempt (tests).
  std::function<void(const Job&, const Reply&)> onAttempt;
};

class Dispatcher {
 public:
  // Loads the spool (when one is set) and starts one worker per configured channel.
  explicit Dispatcher(Channels channels, DispatcherOptions options = {});
  // Stops without waiting when Stop was not called.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues the message for each configured channel it is for and returns at once.
  // True when it was accepted: it will be delivered or given up on each of them
  // (and is in the spool, when one is set and writable), or no channel takes it.
  // False only after Stop (one warning) or when memory ran out. Never throws.
  bool Submit(Message m);
  // A Send that submits to this dispatcher; it must not outlive it.
  Send sender();
  // The same, with Submit's answer.
  Submitter submitter();

  // The latest attempts, queue depth and spool size; shared with the console.
  std::shared_ptr<const DeliveryLog> deliveryLog() const;
  // Deliveries (message and channel pairs) pending.
  size_t QueueDepth() const;

  // Waits until nothing is pending (retries included) or being delivered; false at
  // the time-out.
  bool Drain(std::chrono::milliseconds timeout);
  // Refuses new messages, goes on delivering for at most `timeout` what is due (with
  // a spool: due now; without: due before the time-out), then returns. What is still
  // pending then stays in the spool for the next start (one line), or, when its
  // message is not on disk, is dropped with one warning. Workers are joined unless a
  // delivery is still running at the time-out (it then ends on its own, at the
  // latest when its transfer times out).
  void Stop(std::chrono::milliseconds timeout);

 private:
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace vesk::notifier
