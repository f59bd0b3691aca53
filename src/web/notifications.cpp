// GET /api/notifications: the dispatcher's delivery log, newest first.

#include "notifier/delivery_log.h"
#include "web/impl.h"

namespace vesk::web {

void Server::Impl::handleNotifications(const Request&, Response& res) const {
  if (!subs.deliveries) {
    return writeJSON(res, std::string("{\"queue_depth\":0,\"spooled\":0,\"entries\":[]}"));
  }
  writeJSON(res, subs.deliveries->ToJSON());
}

}  // namespace vesk::web
