#pragma once

// The one dispatcher of outbound notifications. Subsystems hand messages over
// through Submit (or the Send made by sender()) from any thread, also under their
// own locks: Submit only queues. One worker thread of the dispatcher delivers them
// channel by channel: DingTalk, WeCom, e-mail, then the alert webhook. Each channel
// is independent: a failure is logged and the next channel is still tried.
//
// The queue holds delivery jobs, one per message and channel, each with the
// message id and its attempt number; a failed attempt is handed to
// Dispatcher::failed, which today only logs it.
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
#include "notifier/message.h"
#include "notifier/notifier.h"

namespace vesk::notifier {

enum class Channel { Dingtalk, Wecom, Email, Webhook, Alertmanager };

// "dingtalk", "wecom", "email", "webhook" or "alertmanager".
const char* channelName(Channel c);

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
};

// The e-mail settings of notify.email (whether or not it is enabled).
EmailSettings emailSettings(const config::EmailNotify& e);

// The robots, e-mail and Alertmanager when notify.enabled (each when enabled, a
// robot only with its webhook set, Alertmanager only with a URL), and
// metrics.alert.webhook when set, whether or not notify.enabled.
Channels channelsFromConfig(const config::Config& cfg);

// One delivery of one message on one channel.
struct Job {
  // The same for every channel of a message; increasing, starting at the microseconds
  // since the epoch when the dispatcher was made.
  uint64_t messageId = 0;
  Channel channel = Channel::Dingtalk;
  int attempt = 1;
  std::shared_ptr<const Message> message;
};

struct DispatcherOptions {
  // Jobs waiting at most; a message whose jobs do not fit is dropped.
  size_t capacity = 1024;
  // Called on the worker thread after each attempt (tests).
  std::function<void(const Job&, const Reply&)> onAttempt;
};

class Dispatcher {
 public:
  explicit Dispatcher(Channels channels, DispatcherOptions options = {});
  // Stops without draining when Stop was not called.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Queues one job per configured channel the message is for and returns at once.
  // When the queue has no room for them, the new message is dropped with one
  // warning; after Stop every message is dropped with one warning. Never throws.
  void Submit(Message m);
  // A Send that submits to this dispatcher; it must not outlive it.
  Send sender();

  // Waits until nothing is queued or being delivered; false at the time-out.
  bool Drain(std::chrono::milliseconds timeout);
  // Refuses new messages, delivers what is queued for at most `timeout`, then
  // returns; jobs still waiting then are dropped with one warning. The worker is
  // joined unless a delivery is still running at the time-out (it then ends on its
  // own, at the latest when its transfer times out).
  void Stop(std::chrono::milliseconds timeout);

 private:
  void enqueue(std::shared_ptr<const Message> msg);
  struct State;
  std::shared_ptr<State> st_;
};

}  // namespace vesk::notifier
