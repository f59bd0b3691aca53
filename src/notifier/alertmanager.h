#pragma once

// The Alertmanager channel: alerts posted to Alertmanager's v2 API, where fleets
// group, silence, inhibit and route them. Stateless; called from the dispatcher's
// thread (SendAlertmanager) and from anywhere (the pure helpers).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "notifier/message.h"

namespace vesk::notifier {

struct AlertmanagerSettings {
  // Base URLs (http://host:9093), one or the members of a cluster, tried in order;
  // "/api/v2/alerts" is appended unless a URL already ends with it.
  std::vector<std::string> urls;
  // web.public_url: the console's address for operators; empty: no generator link.
  std::string publicURL;
  // This host's name: the instance label of alerts that name none.
  std::string instance;
  // How long an alert without an end stays active: the cooldown.
  std::chrono::seconds hold{300};
  std::string proxy;                         // as PostOptions::proxy
  std::chrono::milliseconds timeout{10000};  // per URL
};

// notify.alertmanager.url (empty entries dropped), web.public_url, the host name,
// cooldown_sec and notify.proxy.
AlertmanagerSettings alertmanagerSettings(const config::Config& cfg);

// Posts the message's alerts to the first URL that accepts them (any 2xx). Ok text:
// the accepting server's answer. Not ok: "no alertmanager url", "no alerts", or the
// reason of every URL tried ("alertmanager 1/2: <reason>; alertmanager 2/2: ...");
// reasons name URLs by position only, since a URL may carry a login.
Reply SendAlertmanager(const Message& m, const AlertmanagerSettings& s);

// The v2 API's request body for the alerts at `now` (seconds since the epoch): a
// list of {labels, annotations, startsAt, endsAt, generatorURL}, times in RFC 3339
// UTC.
std::string alertmanagerBody(const AlertFields& f, const AlertmanagerSettings& s, int64_t now);

// "2006-01-02T15:04:05Z".
std::string rfc3339UTC(int64_t t);

// AlertFields as JSON and back, for keeping messages on disk. Reading accepts any
// object of that shape; missing keys stay empty, a value of another type is none.
void writeAlertFields(json::Writer& w, const AlertFields& f);
std::optional<AlertFields> readAlertFields(const nlohmann::json& j);

}  // namespace vesk::notifier
