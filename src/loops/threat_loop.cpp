#include "loops/threat_loop.h"

#include <ctime>
#include <exception>
#include <utility>

#include "base/format.h"
#include "base/host.h"
#include "base/json.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "loops/ticker.h"
#include "notifier/notifier.h"

namespace vesk::loops {

namespace {

using Clock = std::chrono::steady_clock;

notifier::EmailSettings emailSettings(const config::EmailNotify& e) {
  notifier::EmailSettings s;
  s.host = e.SMTPHost;
  s.port = e.SMTPPort;
  s.username = e.Username;
  s.password = e.Password;
  s.from = e.From;
  s.to = e.To;
  s.useTLS = e.UseTLS;
  return s;
}

std::chrono::milliseconds secondsOr(int64_t sec, int64_t fallback) {
  return std::chrono::seconds(sec > 0 ? sec : fallback);
}

struct LoopState {
  base::StopPtr stop;
  config::Config cfg;
  threat::Scanner& scanner;
  notifier::IMNotify notify;
};

void reloadTask(const std::shared_ptr<LoopState>& st, std::chrono::milliseconds period) {
  runTicker(*st->stop, period, Clock::now(), [&] {
    try {
      auto [counts, err] = st->scanner.ReloadDB();
      if (err) return;  // the previous signatures stay in force
      logging::Infof("threat sigdb reloaded: md5=%d sha256=%d patterns=%d", counts.MD5,
                     counts.SHA256, counts.Patterns);
    } catch (const std::exception& e) {
      logging::Errorf("threat sigdb reload failed: %s", std::string(e.what()));
    }
  });
}

}  // namespace

std::string findingKey(const threat::Finding& f) {
  return f.Type + "|" + f.Path + "|" + f.Name + "|" + base::itoa(f.PID);
}

std::string threatAlertText(const std::string& host, const std::vector<threat::Finding>& findings) {
  std::vector<std::string> lines;
  lines.push_back(base::sprintf("## [vesk] 疑似恶意程序/挖矿 · %s", host));
  for (const auto& f : findings) {
    std::string subject = f.PID <= 0 ? f.Name : base::sprintf("%s PID %d", f.Name, f.PID);
    lines.push_back(base::sprintf("- [%s|%s] %s  路径:%s", f.Severity, f.Type, subject, f.Path));
    for (const auto& r : f.Reasons) lines.push_back("    · " + r);
  }
  return base::join(lines, "\n");
}

std::string threatWebhookBody(const std::string& host,
                              const std::vector<threat::Finding>& findings) {
  json::Writer w;
  w.beginObject().field("host", host).key("threats");
  threat::writeFindings(w, findings);
  w.endObject();
  return w.take();
}

void sendThreatAlerts(const config::Config& cfg, const std::vector<threat::Finding>& findings,
                      const notifier::IMNotify& notify) {
  std::string host = base::hostName();
  std::string text = threatAlertText(host, findings);
  if (notify) notify(text);
  if (cfg.Notify.Enabled && cfg.Notify.Email.Enabled) {
    std::string subject =
        base::sprintf("[vesk] %s 疑似恶意程序 %d 项", host, static_cast<int64_t>(findings.size()));
    Outcome o = notifier::SendEmail(subject, text, emailSettings(cfg.Notify.Email));
    if (!o.ok) logging::Warnf("threat email failed: %s", o.message);
  }
  const std::string& url = cfg.Metrics.Alert.Webhook;
  if (!url.empty()) {
    Outcome o = notifier::SendWebhook(url, threatWebhookBody(host, findings));
    if (!o.ok) logging::Warnf("threat webhook failed: %s", o.message);
  }
}

ThreatAnnouncer::ThreatAnnouncer(const config::Config& cfg, threat::Scanner& scanner,
                                 notifier::IMNotify notify)
    : cfg_(cfg), scanner_(scanner), notify_(std::move(notify)) {}

std::vector<threat::Finding> ThreatAnnouncer::cycle(int64_t now) {
  std::vector<threat::Finding> found = scanner_.Scan(now);
  std::vector<threat::Finding> fresh;
  for (const auto& f : found) {
    if (announced_.insert(findingKey(f)).second) fresh.push_back(f);
  }
  for (const auto& f : found) {
    logging::Warnf("threat [%s] %s score=%d path=%s reasons=%s", f.Severity, f.Name, f.Score,
                   f.Path, base::join(f.Reasons, "; "));
  }
  if (cfg_.Threat.Notify && !fresh.empty()) sendThreatAlerts(cfg_, fresh, notify_);
  return fresh;
}

ThreatLoop::~ThreatLoop() { detach(); }

ThreatLoop& ThreatLoop::operator=(ThreatLoop&& other) noexcept {
  if (this != &other) {
    detach();
    scan_ = std::move(other.scan_);
    reload_ = std::move(other.reload_);
  }
  return *this;
}

void ThreatLoop::detach() {
  if (scan_.joinable()) scan_.detach();
  if (reload_.joinable()) reload_.detach();
}

void ThreatLoop::Wait() {
  if (scan_.joinable()) scan_.join();
  if (reload_.joinable()) reload_.join();
}

ThreatLoop startThreatLoop(base::StopPtr root, const config::Config& cfg, threat::Scanner& scanner,
                           notifier::IMNotify notify) {
  return startThreatLoopWith(std::move(root), cfg, scanner, std::move(notify), {});
}

ThreatLoop startThreatLoopWith(base::StopPtr root, const config::Config& cfg,
                               threat::Scanner& scanner, notifier::IMNotify notify,
                               ThreatLoopOptions options) {
  auto st =
      std::make_shared<LoopState>(LoopState{std::move(root), cfg, scanner, std::move(notify)});
  const config::Threat& t = st->cfg.Threat;
  auto scanPeriod =
      options.scanPeriod.count() > 0 ? options.scanPeriod : secondsOr(t.IntervalSec, 300);
  auto reloadPeriod = options.reloadPeriod.count() > 0
                          ? options.reloadPeriod
                          : std::chrono::milliseconds(std::chrono::seconds(
                                t.SignatureDB.ReloadSec > 0 ? t.SignatureDB.ReloadSec : 0));
  Clock::time_point start = Clock::now();  // the scan ticker runs from here

  if (scanner.HasDB()) {
    threat::DBCounts c = scanner.DBCounts();
    if (c.Files > 0) {
      logging::Infof("threat sigdb loaded: %d files, md5=%d sha256=%d patterns=%d", c.Files, c.MD5,
                     c.SHA256, c.Patterns);
    }
  }
  logging::Infof("threat scanner started, interval=%ds", t.IntervalSec);

  ThreatLoop loop;
  if (reloadPeriod.count() > 0) {
    loop.reload_ = std::thread([st, reloadPeriod] { reloadTask(st, reloadPeriod); });
  }
  loop.scan_ = std::thread([st, scanPeriod, start] {
    ThreatAnnouncer announcer(st->cfg, st->scanner, st->notify);
    auto cycle = [&] {
      try {
        announcer.cycle(static_cast<int64_t>(std::time(nullptr)));
      } catch (const std::exception& e) {
        logging::Errorf("threat scan failed: %s", std::string(e.what()));
      }
    };
    cycle();
    runTicker(*st->stop, scanPeriod, start, cycle);
  });
  return loop;
}

}  // namespace vesk::loops
