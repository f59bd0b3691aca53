/*
 * Queues outbound notifications and delivers each one to every configured channel that suits its
 * content, with one worker thread per channel. Submit routes a message, stores it as an Item under
 * a growing id and puts a due time on each target channel's Lane. That lane's worker takes the
 * earliest due id and sends outside the lock, then outcomeLocked records the result and either
 * schedules a jittered exponential retry or gives up. All queue state sits in one State under a
 * single mutex, shared with the workers by shared_ptr. Pending channels are mirrored to the
 * optional spool so that a restart resumes them.
 */
#include "notifier/dispatcher.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "notifier/spool.h"
#include "telemetry/counters.h"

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

// Trailing slashes on the public URL are dropped, so base "x//" with path "/p" gives "x/p".
// Without a message path the first alert's path is used, and an empty base or path yields no link.
std::string consoleLink(const std::string& publicURL, const Message& m) {
  std::string base = publicURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string path = m.consolePath;
  if (path.empty() && m.alert && !m.alert->alerts.empty())
    path = m.alert->alerts.front().consolePath;
  if (base.empty() || path.empty()) return "";
  return base + path;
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

// Matches names exactly and case-sensitively against channelName. The name must not be null, since
// strcmp reads it.
bool channelFromName(const char* name, Channel& out) {
  for (Channel c : kAllChannels)
    if (std::strcmp(name, channelName(c)) == 0) {
      out = c;
      return true;
    }
  return false;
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

// The robots, email and Alertmanager are set only when notifications are enabled and their own
// settings are usable. The metric webhook, proxy and public URL are copied regardless. A channel
// left unset gets no lane in the Dispatcher.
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
  c.publicURL = cfg.Web.PublicURL;
  return c;
}

// True stops all further attempts on that channel; false leaves the decision to the retry policy.
bool isPermanentFailure(const Reply& r) {
  if (r.ok()) return false;
  const std::string& e = r.error();
  // Our own refusals before anything was sent: the settings are wrong.
  for (const char* config : {"webhook url 为空", "email 配置不完整", "invalid sender address",
                             "invalid recipient address", "invalid smtp host"})
    if (e.rfind(config, 0) == 0) return true;
  // Matches "HTTP 4xx:" with a three-digit status read from index 5. So "HTTP 404: ..." is
  // permanent, while 408 Request Timeout, 425 Too Early and 429 Too Many Requests stay retryable.
  if (e.size() >= 9 && e.rfind("HTTP 4", 0) == 0 && e[8] == ':') {
    int status = std::atoi(e.c_str() + 5);
    return status != 408 && status != 425 && status != 429;
  }
  // A robot that answered 200 and refused: its reply is the reason.
  auto j = json::parse(e);
  // A reply that is not a JSON object with an integer errcode counts as transient.
  if (!j || !j->is_object()) return false;
  auto code = j->find("errcode");
  if (code == j->end() || !code->is_number_integer()) return false;
  int64_t c = code->is_number_unsigned() ? static_cast<int64_t>(code->get<uint64_t>())
                                         : code->get<int64_t>();
  // Zero and the listed codes stay retryable; any other errcode is permanent.
  return c != 0 && c != -1 && c != 45009 && c != 130101 && c != 410100;
}

// Doubles the first delay once for each failure after the first, and stops doubling at the cap so
// the value cannot overflow. With first 1 s and cap 30 s, failed 3 goes 1, 2, 4 and gives 4 s,
// while failed 1 or less gives 1 s.
std::chrono::milliseconds backoffDelay(const RetryPolicy& p, int failed) {
  std::chrono::milliseconds d = p.first;
  for (int i = 1; i < failed && d < p.cap; i++) d *= 2;
  return std::min(d, p.cap);
}

// Spreads the backoff by up to plus or minus jitter: unit 0 gives d*(1-jitter), 0.5 gives d and 1
// gives d*(1+jitter). With d 4000 ms, jitter 0.2 and unit 0.75, the factor is 1.1 and the result
// 4400 ms.
std::chrono::milliseconds jitteredDelay(const RetryPolicy& p, int failed, double unit) {
  double d = static_cast<double>(backoffDelay(p, failed).count());
  double factor = 1.0 + p.jitter * (2.0 * std::clamp(unit, 0.0, 1.0) - 1.0);
  return std::chrono::milliseconds(static_cast<int64_t>(std::llround(d * factor)));
}

namespace {

using Clock = std::chrono::steady_clock;
// The longest reason, in bytes, kept in logs and delivery entries.
constexpr size_t kMaxReason = 400;

// Wall-clock milliseconds, used for creation times, entry times and ids. Due times use the steady
// Clock instead, so a wall-clock change does not move retries.
int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The channels a message goes to.
std::vector<Channel> route(const Channels& c, const Message& m) {
  // Robots need Markdown, email a mail part, the webhook a JSON body and Alertmanager at least one
  // alert. A channel is chosen only when it is also configured.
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

// The webhook body with the message id as its last key.
std::string withMessageId(const std::string& body, uint64_t id) {
  size_t end = body.find_last_not_of(" \t\r\n");
  if (end == std::string::npos || body[end] != '}') return body;  // not an object: as it is
  size_t before = body.find_last_not_of(" \t\r\n", end - 1);
  bool empty = before != std::string::npos && body[before] == '{';
  // Trailing whitespace is dropped and the id is added as a string. With id 42, {"a":1} becomes
  // {"a":1,"id":"42"} and {} becomes {"id":"42"}.
  return body.substr(0, end) + (empty ? "" : ",") + "\"id\":\"" + std::to_string(id) + "\"}";
}

// The robots' Markdown with the console link as its last line.
std::string robotText(const std::string& markdown, const std::string& link) {
  if (link.empty()) return markdown;
  std::string target;
  // Percent-encodes space, parentheses and angle brackets, so a space becomes %20 and ( becomes
  // %28.
  for (char ch : link) {
    // Characters that would end or break a Markdown link target.
    if (ch == ' ' || ch == '(' || ch == ')' || ch == '<' || ch == '>')
      target += base::sprintf("%%%02X", static_cast<int64_t>(static_cast<unsigned char>(ch)));
    else
      target += ch;
  }
  return markdown + "\n\n[在控制台查看](" + target + ")";
}

// The mail body with the console link as its first line, before a long body.
std::string mailText(const std::string& body, const std::string& link) {
  return link.empty() ? body : "在控制台查看: " + link + "\n\n" + body;
}

Reply deliver(const Channels& c, const Job& job, size_t& partsDone) {
  const Message& m = *job.message;
  // partsDone goes by pointer so a robot send can report the parts that went out even if it fails
  // later. firstPart lets a retry skip parts already delivered.
  const PostOptions parts{c.proxy, job.firstPart, &partsDone};
  const std::string link = consoleLink(c.publicURL, m);
  // Runs without the mutex. Each dereferenced channel setting exists, because a lane, and so a
  // job, exists only for a configured channel.
  switch (job.channel) {
    case Channel::Dingtalk:
      return SendDingtalk(c.dingtalk->webhook, c.dingtalk->secret, m.title,
                          robotText(m.markdown, link), parts);
    case Channel::Wecom:
      return SendWecom(*c.wecom, robotText(m.markdown, link), parts);
    case Channel::Email:
      return SendEmail(m.mail->subject, mailText(m.mail->body, link), *c.email);
    case Channel::Webhook:
      return SendWebhook(c.webhook, withMessageId(m.webhookJSON, job.messageId), {c.proxy});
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

// A reason as logged and recorded: redacted first, so that no cut splits a secret
// from what marks it, then cut to kMaxReason bytes on a character boundary.
std::string shortReason(const std::string& raw) {
  std::string text = redactSecrets(raw);
  if (text.size() <= kMaxReason) return text;
  size_t cut = kMaxReason;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut--;
  return text.substr(0, cut) + "...";
}

// One message with the channels it still has to go to.
struct Item {
  uint64_t id = 0;
  int64_t createdMs = 0;
  std::shared_ptr<const Message> msg;
  // A channel leaves this map when it is delivered or given up, and an item with an empty map is
  // erased. The count is the attempts already made, so the next job's attempt is one more.
  std::map<Channel, int> attempts;      // pending channel -> attempts made
  bool onDisk = false;                  // its spool file is up to date
  // Kept across failures so that a retry resumes after the parts already delivered.
  std::map<Channel, size_t> partsSent;  // robot parts already delivered
};

// One channel's worker and what falls due on it.
struct Lane {
  Channel channel;
  // The worker skips any id whose item or channel is no longer pending.
  std::multimap<Clock::time_point, uint64_t> due;  // message ids; equal times in order
  // Set while the worker sends without the mutex; dropOldestLocked and Stop leave such a message
  // alone.
  std::optional<uint64_t> inFlight;
  std::thread thread;
};

}  // namespace

// Shared by the Dispatcher and every worker through shared_ptr, so a detached worker still sending
// keeps it alive. Changing fields are used under mu; channels and options are fixed once the
// constructor ends, which lets deliver read them unlocked.
struct Dispatcher::State {
  Channels channels;
  DispatcherOptions options;
  std::shared_ptr<DeliveryLog> log = std::make_shared<DeliveryLog>();
  std::optional<Spool> spool;
  mutable std::mutex mu;
  std::condition_variable cv;
  // Ids only grow, so the first item is the oldest message.
  std::map<uint64_t, Item> items;  // by id: oldest first
  std::vector<std::unique_ptr<Lane>> lanes;
  uint64_t nextId = 0;
  bool stopping = false;  // no new messages
  bool abandon = false;   // workers end after their current delivery
  // Set by the first Stop, so later calls and the destructor return at once.
  bool joined = false;
  // Remembers a spool failure so its warning is logged once for each failing stretch.
  bool spoolFailing = false;
  std::mt19937_64 rng{std::random_device{}()};

  Lane* laneOf(Channel c) {
    for (auto& l : lanes)
      if (l->channel == c) return l.get();
    return nullptr;
  }

  size_t depthLocked() const {
    size_t n = 0;
    for (const auto& [id, item] : items) n += item.attempts.size();
    return n;
  }

  void publishLocked() {
    // The spooled figure is every pending message when a spool exists, else 0. This is called
    // after each change to items.
    size_t depth = depthLocked();
    size_t spooled = spool ? items.size() : 0;
    log->SetDepth(depth, spooled);
    telemetry::Set(telemetry::kNotifyQueueDepth, static_cast<double>(depth));
    telemetry::Set(telemetry::kNotifySpooled, static_cast<double>(spooled));
  }

  // The item's spool file as it now is; a failing spool is warned about once until
  // it works again, and the message goes on from memory.
  void persistLocked(Item& item) {
    if (!spool) return;
    Status s;
    if (item.attempts.empty()) {
      s = spool->Remove(item.id);
    } else {
      SpoolEntry e{item.id, item.createdMs, item.msg, {}};
      for (const auto& [c, n] : item.attempts) e.pending.push_back({c, n});
      s = spool->Write(e);
      // An older file would list channels that have delivered since: a restart would
      // repeat them. Without a file the message is in memory only until a later write.
      if (!s.ok()) (void)spool->Remove(item.id);
    }
    // A message with no pending channel has its file removed, so it does not count as on disk
    // either.
    item.onDisk = s.ok() && !item.attempts.empty();
    if (!s.ok() && !spoolFailing)
      logging::Warnf("notify spool write failed, pending messages are kept in memory only: %s",
                     s.error());
    spoolFailing = !s.ok();
  }

  void record(const Item& item, Channel c, DeliveryState state, int attempt, std::string reason) {
    DeliveryEntry e;
    e.time = nowMs() / 1000;
    e.id = item.id;
    e.source = sourceName(item.msg->source);
    e.channel = channelName(c);
    e.state = state;
    e.attempt = attempt;
    e.title = item.msg->title;
    // A mail-only message falls back to its subject as the title.
    if (e.title.empty() && item.msg->mail) e.title = item.msg->mail->subject;
    e.reason = shortReason(reason);
    log->Record(std::move(e));
  }

  // Gives up the oldest message with nothing in flight; false when every one is.
  bool dropOldestLocked() {
    // Scans from the oldest and skips any message a lane is sending, since that outcome still
    // refers to it. The chosen message gets one Dropped entry per pending channel, loses its due
    // entries and has its file deleted via persistLocked.
    for (auto it = items.begin(); it != items.end(); ++it) {
      bool busy = false;
      for (const auto& l : lanes) busy = busy || l->inFlight == it->first;
      if (busy) continue;
      Item& item = it->second;
      logging::Warnf("notify queue full (%d messages pending), giving up the oldest %s message",
                     static_cast<int64_t>(items.size()), sourceName(item.msg->source));
      for (const auto& [c, n] : item.attempts) {
        record(item, c, DeliveryState::Dropped, n, "queue full");
        telemetry::Add(telemetry::kNotifyGivenUp, {{"channel", channelName(c)}});
        if (Lane* l = laneOf(c))
          std::erase_if(l->due, [&](const auto& d) { return d.second == item.id; });
      }
      item.attempts.clear();
      persistLocked(item);
      items.erase(it);
      return true;
    }
    return false;
  }

  void giveUpLocked(Item& item, const Job& job, const std::string& why) {
    logging::Warnf("notify gave up %s message %u on %s after %d attempts: %s",
                   sourceName(item.msg->source), item.id, channelName(job.channel),
                   static_cast<int64_t>(job.attempt), shortReason(why));
    telemetry::Add(telemetry::kNotifyGivenUp, {{"channel", channelName(job.channel)}});
    record(item, job.channel, DeliveryState::GivenUp, job.attempt, why);
    // Only this channel is removed; the caller persists the item and erases it once nothing is
    // pending.
    item.attempts.erase(job.channel);
  }

  void outcomeLocked(Lane& lane, const Job& job, const Reply& r) {
    auto it = items.find(job.messageId);
    if (it == items.end()) return;  // given up meanwhile (queue full)
    Item& item = it->second;
    if (r.ok()) {
      if (job.channel == Channel::Email && item.msg->source == Source::Incident)
        logging::Infof("email alert sent to %s", base::join(channels.email->to, ","));
      item.attempts.erase(job.channel);
      persistLocked(item);  // before the delivery is acknowledged
      record(item, job.channel, DeliveryState::Delivered, job.attempt, "");
    } else {
      const std::string& why = r.error();
      logging::Warnf("%s failed: %s", what(job), shortReason(why));
      const RetryPolicy& p = options.retry;
      std::uniform_real_distribution<double> unit(0.0, 1.0);
      // The delay is drawn before the checks so the age limit can judge when the retry would run.
      auto delay = jitteredDelay(p, job.attempt, unit(rng));
      // The age at the would-be retry: created 50 s ago with a 20 s delay gives 70 s, past a 60 s
      // maxAge, so the channel is given up.
      int64_t ageAfter = nowMs() + delay.count() - item.createdMs;
      if (isPermanentFailure(r)) {
        giveUpLocked(item, job, "rejected: " + why);
      } else if (job.attempt >= p.maxAttempts) {
        giveUpLocked(item, job, why);
      } else if (ageAfter > p.maxAge.count()) {
        giveUpLocked(item, job, why);
      } else {
        // Storing job.attempt makes the next job's attempt job.attempt + 1.
        item.attempts[job.channel] = job.attempt;
        lane.due.emplace(Clock::now() + delay, item.id);
        record(item, job.channel, DeliveryState::Retrying, job.attempt, why);
      }
      persistLocked(item);
    }
    // The item is erased only after persistLocked has removed its file.
    if (item.attempts.empty()) items.erase(it);
    publishLocked();
  }

  void run(Lane& lane) {
    std::unique_lock<std::mutex> lock(mu);
    while (true) {
      cv.wait(lock, [&] { return abandon || !lane.due.empty(); });
      if (abandon) break;
      auto first = lane.due.begin();
      // Sleeps until the earliest due time, then re-checks from the top, since Submit may add an
      // earlier entry or Stop may set abandon meanwhile.
      if (first->first > Clock::now()) {
        cv.wait_until(lock, first->first);
        continue;
      }
      uint64_t id = first->second;
      lane.due.erase(first);
      auto it = items.find(id);
      // Skips an id whose message was dropped or whose channel is no longer pending.
      if (it == items.end() || it->second.attempts.count(lane.channel) == 0) continue;
      Job job{id, lane.channel, it->second.attempts[lane.channel] + 1, it->second.msg,
              it->second.partsSent[lane.channel]};
      size_t partsDone = job.firstPart;
      lane.inFlight = id;
      // Unlocked for the send, so Submit and the other lanes are not held up by a slow network
      // call.
      lock.unlock();
      Reply r = Reply::Fail("not delivered");
      try {
        r = deliver(channels, job, partsDone);
      } catch (const std::exception& e) {
        r = Reply::Fail(e.what());
      }
      lock.lock();
      // The message may have been dropped while unlocked, hence the lookup. The parts count is
      // saved even on failure, for the next attempt.
      if (auto left = items.find(id); left != items.end())
        left->second.partsSent[lane.channel] = partsDone;
      try {
        outcomeLocked(lane, job, r);
      } catch (const std::exception&) {
        // Only an allocation can fail here; the next delivery still goes out.
      }
      // onAttempt runs unlocked, so it may call back into the Dispatcher, for example QueueDepth,
      // without deadlock.
      if (options.onAttempt) {
        lock.unlock();
        try {
          options.onAttempt(job, r);
        } catch (const std::exception&) {
        }
        lock.lock();
      }
      lane.inFlight.reset();
      // Wakes Drain and Stop, which wait on inFlight and items.
      cv.notify_all();
    }
  }

  bool idleLocked() const {
    // Drain's condition: no pending message and no send under way.
    if (!items.empty()) return false;
    for (const auto& l : lanes)
      if (l->inFlight) return false;
    return true;
  }

  // Nothing running and nothing due up to `until`.
  bool settledLocked(Clock::time_point until) const {
    // Unlike idleLocked, retries due after until do not count, so Stop can finish with them left
    // for the spool.
    for (const auto& l : lanes) {
      if (l->inFlight) return false;
      if (!l->due.empty() && l->due.begin()->first <= until) return false;
    }
    return true;
  }

  void loadSpool() {
    // Runs under mu in the constructor before any worker exists. An unusable spool is dropped and
    // the dispatcher runs from memory.
    if (Status s = spool->Init(); !s.ok()) {
      logging::Warnf("notify spool %s unusable, pending messages are kept in memory only: %s",
                     spool->dir(), s.error());
      spool.reset();
      return;
    }
    std::vector<SpoolEntry> entries = spool->Load();
    size_t resumed = 0;
    for (auto& e : entries) {
      // Keeps new ids above every id read back.
      nextId = std::max(nextId, e.id + 1);
      Item item{e.id, e.createdMs, e.message, {}, true, {}};
      for (const auto& p : e.pending) {
        // A pending channel with no lane in this run is recorded as Dropped instead of resumed.
        if (Lane* l = laneOf(p.channel)) {
          item.attempts[p.channel] = p.attempts;
          l->due.emplace(Clock::now(), e.id);
        } else {
          record(item, p.channel, DeliveryState::Dropped, p.attempts, "channel not configured");
        }
      }
      // Rewrites the file when channels were dropped, or removes it when none remain.
      if (item.attempts.size() != e.pending.size()) persistLocked(item);
      if (item.attempts.empty()) continue;
      // Nothing is in flight before the workers start, so the drop cannot fail.
      if (items.size() >= options.capacity) (void)dropOldestLocked();  // always one to drop
      items.emplace(item.id, std::move(item));
      resumed++;
    }
    if (resumed > 0)
      logging::Infof("notify spool: %d messages pending from before the start",
                     static_cast<int64_t>(resumed));
  }
};

Dispatcher::Dispatcher(Channels channels, DispatcherOptions options)
    : st_(std::make_shared<State>()) {
  st_->channels = std::move(channels);
  st_->options = std::move(options);
  // A capacity of 0 is raised to 1 so Submit can still hold a message.
  if (st_->options.capacity == 0) st_->options.capacity = 1;
  const Channels& c = st_->channels;
  for (Channel ch : kAllChannels) {
    bool on = (ch == Channel::Dingtalk && c.dingtalk) || (ch == Channel::Wecom && c.wecom) ||
              (ch == Channel::Email && c.email) || (ch == Channel::Webhook && !c.webhook.empty()) ||
              (ch == Channel::Alertmanager && c.alertmanager);
    // One lane per configured channel, in kAllChannels order, under the same conditions route
    // uses.
    if (on) st_->lanes.push_back(std::make_unique<Lane>(Lane{ch, {}, {}, {}}));
  }
  // Ids go on growing across restarts (while the clock does, and above every id
  // in the spool), so a key built from one stays unique beyond this process.
  st_->nextId = static_cast<uint64_t>(nowMs()) * 1000;
  {
    std::lock_guard lock(st_->mu);
    if (!st_->options.spoolDir.empty()) {
      st_->spool.emplace(st_->options.spoolDir);
      st_->loadSpool();
    }
    st_->publishLocked();
  }
  for (auto& l : st_->lanes) {
    Lane* lane = l.get();
    try {
      // The thread captures the shared state rather than this. A failure to start is logged, and
      // construction goes on.
      lane->thread = std::thread([st = st_, lane] { st->run(*lane); });
    } catch (const std::exception& e) {
      logging::Errorf("notify %s worker not started: %s", channelName(lane->channel),
                      std::string(e.what()));
    }
  }
}

// Stops without waiting for due deliveries; sends in flight finish on detached threads.
Dispatcher::~Dispatcher() { Stop(std::chrono::milliseconds(0)); }

bool Dispatcher::Submit(Message m) {
  Source source = m.source;
  try {
    auto msg = std::make_shared<const Message>(std::move(m));
    std::vector<Channel> channels = route(st_->channels, *msg);
    // A message no configured channel takes still counts as accepted.
    if (channels.empty()) return true;
    std::lock_guard<std::mutex> lock(st_->mu);
    if (st_->stopping) {
      logging::Warnf("notify stopped, dropping %s message", sourceName(source));
      return false;
    }
    // At capacity, the oldest idle message makes room. The new one is refused only when every
    // message is being sent.
    if (st_->items.size() >= st_->options.capacity && !st_->dropOldestLocked()) {
      logging::Warnf("notify queue full (%d messages pending), dropping new %s message",
                     static_cast<int64_t>(st_->items.size()), sourceName(source));
      return false;
    }
    Item item{st_->nextId++, nowMs(), msg, {}, false, {}};
    for (Channel c : channels) item.attempts[c] = 0;
    // Written while mu is still held, so the file exists before any worker can take the message.
    st_->persistLocked(item);
    auto now = Clock::now();
    // laneOf is never null here: route picks only configured channels, and each of them has a
    // lane.
    for (Channel c : channels) st_->laneOf(c)->due.emplace(now, item.id);
    st_->items.emplace(item.id, std::move(item));
    st_->publishLocked();
    st_->cv.notify_all();
    return true;
  } catch (const std::exception& e) {
    // Out of memory, at worst: the caller (a sampling or scan thread) goes on.
    logging::Warnf("notify dropped a %s message: %s", sourceName(source), std::string(e.what()));
    return false;
  }
}

Send Dispatcher::sender() {
  // The lambda holds this, so it must not be called once the Dispatcher is gone. The result is
  // discarded because Submit already logs a refusal.
  return [this](Message m) { (void)Submit(std::move(m)); };  // accepted or warned about
}

Submitter Dispatcher::submitter() {
  return [this](Message m) { return Submit(std::move(m)); };
}

// The shared_ptr lets a reader keep the log after the Dispatcher ends.
std::shared_ptr<const DeliveryLog> Dispatcher::deliveryLog() const { return st_->log; }

size_t Dispatcher::QueueDepth() const {
  std::lock_guard lock(st_->mu);
  return st_->depthLocked();
}

bool Dispatcher::Drain(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(st_->mu);
  // True if, within the timeout, no message is pending and no send is under way; new Submits can
  // keep it false.
  return st_->cv.wait_for(lock, timeout, [&] { return st_->idleLocked(); });
}

void Dispatcher::Stop(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(st_->mu);
  if (st_->joined) return;  // stopped before
  st_->joined = true;
  // From here on new Submits are refused, while workers keep delivering what is due.
  st_->stopping = true;
  st_->cv.notify_all();
  // With a spool a retry due later waits there for the next start; without one it
  // is still attempted when it falls due before the deadline.
  auto deadline = Clock::now() + timeout;
  // With a spool, only entries already due are awaited. Without one, retries due before the
  // deadline are awaited too, so with a 5 s timeout a retry due in 3 s is still sent.
  auto settled = [&] { return st_->settledLocked(st_->spool ? Clock::now() : deadline); };
  while (!settled() && Clock::now() < deadline) st_->cv.wait_until(lock, deadline);
  // Deliveries in flight end on their own; the others wait in the spool for the
  // next start, or are dropped when their message is not on disk.
  size_t spooled = 0, lost = 0;
  for (auto& [id, item] : st_->items) {
    for (const auto& [c, n] : item.attempts) {
      Lane* l = st_->laneOf(c);
      // In-flight deliveries are neither counted nor dropped; their worker records the outcome.
      if (l != nullptr && l->inFlight == id) continue;
      if (item.onDisk) {
        spooled++;
      } else {
        lost++;
        st_->record(item, c, DeliveryState::Dropped, n, "stopped");
      }
    }
  }
  if (spooled > 0)
    logging::Infof("notify stopping: %d deliveries stay in the spool for the next start",
                   static_cast<int64_t>(spooled));
  if (lost > 0)
    logging::Warnf("notify stopping: %d deliveries not attempted", static_cast<int64_t>(lost));
  // Workers leave at their next loop check, and one mid-send finishes that send first.
  st_->abandon = true;
  st_->cv.notify_all();
  std::vector<std::thread> idle;
  for (auto& l : st_->lanes) {
    if (!l->thread.joinable()) continue;
    if (l->inFlight) {
      l->thread.detach();  // holds its own reference to the state
    } else {
      idle.push_back(std::move(l->thread));
    }
  }
  // Joins happen after unlocking, since each idle worker must take mu to see abandon and exit.
  lock.unlock();
  for (auto& t : idle) t.join();
}

}  // namespace vesk::notifier
