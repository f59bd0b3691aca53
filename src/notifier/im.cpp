/*
 * Posts one Markdown text to the enabled chat robots on the caller's thread, DingTalk before
 * WeCom, logging each failure and going on to the next.
 */
#include "notifier/im.h"

#include "logging/logging.h"
#include "notifier/notifier.h"

namespace vesk::notifier {

void PostToRobots(const config::Config& cfg, const std::string& title,
                  const std::string& markdown) {
  const config::Notify& n = cfg.Notify;
  if (!n.Enabled) return;
  if (n.Dingtalk.Enabled && !n.Dingtalk.Webhook.empty()) {
    Outcome r = SendDingtalk(n.Dingtalk.Webhook, n.Dingtalk.Secret, title, markdown);
    if (!r.ok) logging::Warnf("dingtalk failed: %s", r.message);
  }
  if (n.Wecom.Enabled && !n.Wecom.Webhook.empty()) {
    Outcome r = SendWecom(n.Wecom.Webhook, markdown);
    if (!r.ok) logging::Warnf("wecom failed: %s", r.message);
  }
}

IMNotify MakeIMNotify(const config::Config& cfg) {
  // Only the config's address is captured, so each call reads its current settings and the config
  // must outlive the callback.
  const config::Config* c = &cfg;
  return [c](const std::string& markdown) { PostToRobots(*c, "vesk 告警", markdown); };
}

}  // namespace vesk::notifier
