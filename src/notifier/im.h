#pragma once

#include <functional>
#include <string>

#include "config/config.h"

namespace vesk::notifier {

// The IM notification callback: one Markdown text in, nothing out. Stateless,
// synchronous, safe from several tasks at once.
using IMNotify = std::function<void(const std::string& markdown)>;

// Posts to the enabled robots with the title "vesk 告警" when notify.enabled;
// failures are logged ("dingtalk failed: %s", "wecom failed: %s"). Never e-mail.
// The config must outlive the callback.
IMNotify MakeIMNotify(const config::Config& cfg);

// When notify.enabled: DingTalk (with title) if enabled and its webhook is set,
// then WeCom likewise; each failure logged as above and the next robot still tried.
void PostToRobots(const config::Config& cfg, const std::string& title, const std::string& markdown);

}  // namespace vesk::notifier
