#pragma once

// The Alertmanager channel: posts a message's alert to the v2 alerts API. Called
// from the dispatcher's Alertmanager worker thread.

#include <string>
#include <vector>

#include "base/result.h"
#include "notifier/message.h"

namespace vesk::notifier {

struct AlertmanagerSettings {
  std::vector<std::string> urls;  // one Alertmanager, or each of a cluster
};

Reply SendAlertmanager(const Message& m, const AlertmanagerSettings& s);

}  // namespace vesk::notifier
