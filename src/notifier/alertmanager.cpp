/*
 * Answers every Alertmanager send with a fixed failure reply, sending nothing.
 */
#include "notifier/alertmanager.h"

namespace vesk::notifier {

Reply SendAlertmanager(const Message&, const AlertmanagerSettings&) {
  return Reply::Fail("alertmanager channel not built");
}

}  // namespace vesk::notifier
