#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::notifier {

// Every operation is synchronous, keeps no state and never logs.
// SendWebhook takes the payload as an already encoded JSON text (base/json).
Outcome SendDingtalk(const std::string& webhook, const std::string& secret,
                     const std::string& title, const std::string& markdown);
Outcome SendWecom(const std::string& webhook, const std::string& markdown);
Outcome SendWebhook(const std::string& url, const std::string& payloadJSON);

struct EmailSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string password;
  std::string from;
  std::vector<std::string> to;
  bool useTLS = false;  // implicit TLS from the first byte
};
Outcome SendEmail(const std::string& subject, const std::string& body, const EmailSettings& s);

}  // namespace vesk::notifier
