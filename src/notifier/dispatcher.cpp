#include "notifier/dispatcher.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "logging/logging.h"

namespace vesk::notifier {

const char* sourceName(Source s) {
  switch (s) {
    case Source::Incident:
      return "incident";
    case Source::Metric:
      return "metric";
    case Source::Threat:
      return "threat";
    case Source::Leak:
      return "leak";
    case Source::Report:
      return "report";
  }
  return "unknown";
}

const char* channelName(Channel c) {
  switch (c) {
    case Channel::Dingtalk:
      return "dingtalk";
    case Channel::Wecom:
      return "wecom";
    case Channel::Email:
      return "email";
    case Channel::Webhook:
      return "webhook";
    case Channel::Alertmanager:
      return "alertmanager";
  }
  return "unknown";
}

EmailSettings emailSettings(const config::EmailNotify& e) {
  EmailSettings s;
  s.host = e.SMTPHost;
  s.port = e.SMTPPort;
  s.username = e.Username;
  s.password = e.Password;
  s.from = e.From;
  s.to = e.To;
  s.useTLS = e.UseTLS;
  return s;
}

Channels channelsFromConfig(const config::Config& cfg) {
  Channels c;
  const config::Notify& n = cfg.Notify;
  if (n.Enabled) {
    if (n.Dingtalk.Enabled && !n.Dingtalk.Webhook.empty())
      c.dingtalk = Channels::Dingtalk{n.Dingtalk.Webhook, n.Dingtalk.Secret};
    if (n.Wecom.Enabled && !n.Wecom.Webhook.empty()) c.wecom = n.Wecom.Webhook;
    if (n.Email.Enabled) c.email = emailSettings(n.Email);
    if (n.Alertmanager.Enabled) {
      AlertmanagerSettings am = alertmanagerSettings(cfg);
      if (!am.urls.empty()) c.alertmanager = std::move(am);
    }
  }
  c.webhook = cfg.Metrics.Alert.Webhook;
  c.proxy = n.Proxy;
  return c;
}

namespace {

// The channels a message goes to, in delivery order.
std::vector<Channel> route(const Channels& c, const Message& m) {
  std::vector<Channel> out;
  if (!m.markdown.empty()) {
    if (c.dingtalk) out.push_back(Channel::Dingtalk);
    if (c.wecom) out.push_back(Channel::Wecom);
  }
  if (m.mail && c.email) out.push_back(Channel::Email);
  if (!m.webhookJSON.empty() && !c.webhook.empty()) out.push_back(Channel::Webhook);
  if (m.alert && !m.alert->alerts.empty() && c.alertmanager) out.push_back(Channel::Alertmanager);
  return out;
}

Reply deliver(const Channels& c, const Job& job) {
  const Message& m = *job.message;
  switch (job.channel) {
    case Channel::Dingtalk:
      return SendDingtalk(c.dingtalk->webhook, c.dingtalk->secret, m.title, m.markdown, {c.proxy});
    case Channel::Wecom:
      return SendWecom(*c.wecom, m.markdown, {c.proxy});
    case Channel::Email:
      return SendEmail(m.mail->subject, m.mail->body, *c.email);
    case Channel::Webhook:
      return SendWebhook(c.webhook, m.webhookJSON, {c.proxy});
    case Channel::Alertmanager:
      return SendAlertmanager(m, *c.alertmanager);
  }
  return Reply::Fail("unknown channel");
}

// The log text's name of a delivery: "dingtalk", "email alert", "metric webhook", ...
std::string what(const Job& job) {
  Source s = job.message->source;
  switch (job.channel) {
    case Channel::Dingtalk:
    case Channel::Wecom:
    case Channel::Alertmanager:
      return channelName(job.channel);
    case Channel::Email:
      if (s == Source::Incident) return "email alert";
      if (s == Source::Metric || s == Source::Threat) return std::string(sourceName(s)) + " email";
      return "email";
    case Channel::Webhook:
      if (s == Source::Metric || s == Source::Threat)
        return std::string(sourceName(s)) + " webhook";
      return "webhook";
  }
  return "notify";
}

void logOutcome(const Channels& c, const Job& job, const Reply& o) {
  if (!o.ok()) {
    logging::Warnf("%s failed: %s", what(job), textOf(o));
  } else if (job.channel == Channel::Email && job.message->source == Source::Incident) {
    logging::Infof("email alert sent to %s", base::join(c.email->to, ","));
  }
}

}  // namespace

struct Dispatcher::State {
  Channels channels;
  DispatcherOptions options;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> jobs;
  uint64_t nextId = 0;
  bool busy = false;      // a delivery is running
  bool stopping = false;  // no new messages
  bool abandon = false;   // the worker ends after its current delivery
  std::thread worker;

  // Where a retry would be scheduled; today a failed attempt is final.
  void failed(const Job&, const Reply&) {}

  // One delivery, its log line and its follow-up; nothing escapes the worker.
  void attempt(const Job& job) {
    Reply o = Reply::Fail("not delivered");
    try {
      o = deliver(channels, job);
    } catch (const std::exception& e) {
      o = Reply::Fail(e.what());
    }
    try {
      logOutcome(channels, job, o);
      if (options.onAttempt) options.onAttempt(job, o);
      if (!o.ok()) failed(job, o);
    } catch (const std::exception&) {
      // Only an allocation can fail here; the next job is still delivered.
    }
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] { return abandon || stopping || !jobs.empty(); });
      if (abandon || jobs.empty()) break;  // stopping with nothing left
      Job job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
      lock.unlock();
      attempt(job);
      lock.lock();
      busy = false;
      cv.notify_all();
    }
  }
};

Dispatcher::Dispatcher(Channels channels, DispatcherOptions options)
    : st_(std::make_shared<State>()) {
  st_->channels = std::move(channels);
  st_->options = std::move(options);
  // Ids go on growing across restarts (while the clock does), so a key built from
  // one stays unique beyond this process.
  st_->nextId = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  st_->worker = std::thread([st = st_] { st->run(); });
}

Dispatcher::~Dispatcher() { Stop(std::chrono::milliseconds(0)); }

void Dispatcher::Submit(Message m) {
  Source source = m.source;
  try {
    enqueue(std::make_shared<const Message>(std::move(m)));
  } catch (const std::exception& e) {
    // Out of memory, at worst: the caller (a sampling or scan thread) goes on.
    logging::Warnf("notify dropped a %s message: %s", sourceName(source), std::string(e.what()));
  }
}

void Dispatcher::enqueue(std::shared_ptr<const Message> msg) {
  std::vector<Channel> channels = route(st_->channels, *msg);
  if (channels.empty()) return;
  std::lock_guard<std::mutex> lock(st_->mu);
  if (st_->stopping) {
    logging::Warnf("notify stopped, dropping %s message", sourceName(msg->source));
    return;
  }
  if (st_->jobs.size() + channels.size() > st_->options.capacity) {
    logging::Warnf("notify queue full (%d deliveries waiting), dropping new %s message",
                   static_cast<int64_t>(st_->jobs.size()), sourceName(msg->source));
    return;
  }
  uint64_t id = st_->nextId++;
  for (Channel c : channels) st_->jobs.push_back(Job{id, c, 1, msg});
  st_->cv.notify_all();
}

Send Dispatcher::sender() {
  return [this](Message m) { Submit(std::move(m)); };
}

bool Dispatcher::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(st_->mu);
  return st_->cv.wait_for(lock, timeout, [&] { return st_->jobs.empty() && !st_->busy; });
}

void Dispatcher::Stop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(st_->mu);
  if (!st_->worker.joinable()) return;  // stopped before
  st_->stopping = true;
  st_->cv.notify_all();
  st_->cv.wait_for(lock, timeout, [&] { return st_->jobs.empty() && !st_->busy; });
  if (!st_->jobs.empty()) {
    logging::Warnf("notify stopping: %d deliveries not attempted",
                   static_cast<int64_t>(st_->jobs.size()));
    st_->jobs.clear();
  }
  st_->abandon = true;
  st_->cv.notify_all();
  bool running = st_->busy;
  std::thread worker = std::move(st_->worker);
  lock.unlock();
  if (running) {
    worker.detach();  // holds its own reference to the state
  } else {
    worker.join();
  }
}

}  // namespace vesk::notifier
