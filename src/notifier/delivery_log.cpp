#include "notifier/delivery_log.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "base/json.h"
#include "base/timefmt.h"

namespace vesk::notifier {

const char* deliveryStateName(DeliveryState s) {
  switch (s) {
    case DeliveryState::Delivered:
      return "delivered";
    case DeliveryState::Retrying:
      return "retrying";
    case DeliveryState::GivenUp:
      return "given_up";
    case DeliveryState::Dropped:
      return "dropped";
  }
  return "unknown";
}

namespace {

// Names whose values are secrets, in query strings (name=value) and as JSON keys.
constexpr std::string_view kSecretNames[] = {
    "access_token", "api_key",       "apikey", "client_secret", "key",   "passwd",
    "password",     "refresh_token", "secret", "sign",          "token", "authorization"};

bool isWord(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool isSpace(char c) { return c == ' ' || c == '\t'; }
// The end of a query value or a bare token.
bool isEnd(char c) {
  return c == '&' || c == '"' || c == '\'' || c == '<' || c == '>' || c == ',' || c == '}' ||
         c == '\\' || std::isspace(static_cast<unsigned char>(c));
}
// The end of a header value: its line, or the JSON string it is quoted in.
bool isLineEnd(char c) { return c == '\r' || c == '\n' || c == '"' || c == '\\'; }

bool startsWithFold(std::string_view text, size_t at, std::string_view word) {
  return text.size() - at >= word.size() &&
         strncasecmp(text.data() + at, word.data(), word.size()) == 0;
}

size_t skipSpaces(std::string_view text, size_t i) {
  while (i < text.size() && isSpace(text[i])) i++;
  return i;
}

// The secret name at i that ends the word there, or "".
std::string_view secretNameAt(std::string_view text, size_t i) {
  for (std::string_view k : kSecretNames)
    if (startsWithFold(text, i, k) && (i + k.size() == text.size() || !isWord(text[i + k.size()])))
      return k;
  return {};
}

// A JSON member whose key is a secret name, at the quote at i ("..." or \"...\"
// inside another JSON string): the end of its value, or npos.
size_t jsonSecretEnd(std::string_view text, size_t i, size_t& valueAt) {
  std::string_view quote = text.compare(i, 2, "\\\"") == 0 ? "\\\"" : "\"";
  if (text.compare(i, quote.size(), quote) != 0) return std::string_view::npos;
  size_t k = i + quote.size();
  std::string_view name = secretNameAt(text, k);
  if (name.empty()) return std::string_view::npos;
  k += name.size();
  if (text.compare(k, quote.size(), quote) != 0) return std::string_view::npos;
  k = skipSpaces(text, k + quote.size());
  if (k >= text.size() || text[k] != ':') return std::string_view::npos;
  k = skipSpaces(text, k + 1);
  valueAt = k;
  if (text.compare(k, quote.size(), quote) == 0) {  // a string: to its closing quote
    size_t j = k + quote.size();
    while (j < text.size() && text.compare(j, quote.size(), quote) != 0)
      j += quote.size() == 1 && text[j] == '\\' ? 2 : 1;
    return std::min(j + quote.size(), text.size());
  }
  size_t j = k;  // a number, a literal or an object's start: to the next delimiter
  while (j < text.size() && !isEnd(text[j]) && text[j] != ']') j++;
  return j;
}

// An Authorization or Proxy-Authorization header at i: appends its name with
// "***" for the value and returns the end of the value, or npos.
size_t headerSecretEnd(std::string_view text, size_t i, std::string& out) {
  for (std::string_view h : {"proxy-authorization", "authorization"}) {
    if (!startsWithFold(text, i, h)) continue;
    size_t k = skipSpaces(text, i + h.size());
    if (k >= text.size() || text[k] != ':') continue;
    out.append(text.substr(i, k + 1 - i)).append(" ***");
    size_t j = k + 1;
    while (j < text.size() && !isLineEnd(text[j])) j++;
    return j;
  }
  return std::string_view::npos;
}

}  // namespace

std::string redactSecrets(std::string text) {
  // Plain scanning rather than std::regex: a worker still running at process exit
  // (a transfer past Stop's bound) must not depend on a static's destruction order.
  const std::string_view t = text;
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    const bool boundary = i == 0 || !isWord(t[i - 1]);
    // "password": "..." and \"password\":\"...\" (JSON quoted in JSON).
    if (t[i] == '"' || t[i] == '\\') {
      size_t valueAt = 0;
      if (size_t end = jsonSecretEnd(t, i, valueAt); end != std::string_view::npos) {
        out.append(t.substr(i, valueAt - i)).append("\"***\"");
        i = end;
        continue;
      }
    }
    if (boundary) {
      // Authorization: <anything> and Proxy-Authorization: <anything>.
      if (size_t end = headerSecretEnd(t, i, out); end != std::string_view::npos) {
        i = end;
        continue;
      }
      // Bearer <token>, wherever it appears.
      if (startsWithFold(t, i, "bearer") && i + 6 < t.size() && isSpace(t[i + 6])) {
        size_t k = skipSpaces(t, i + 6);
        if (k < t.size() && !isEnd(t[k])) {
          out.append(t.substr(i, k - i)).append("***");
          i = k;
          while (i < t.size() && !isEnd(t[i])) i++;
          continue;
        }
      }
      // name=value in a query string or a form.
      std::string_view name = secretNameAt(t, i);
      if (!name.empty() && i + name.size() < t.size() && t[i + name.size()] == '=') {
        out.append(t.substr(i, name.size() + 1)).append("***");
        i += name.size() + 1;
        while (i < t.size() && !isEnd(t[i])) i++;
        continue;
      }
    }
    if (t.compare(i, 2, "//") == 0) {  // "//user:password@host": the userinfo goes
      size_t j = i + 2;
      while (j < t.size() && t[j] != '/' && t[j] != '@' && !isEnd(t[j])) j++;
      if (j < t.size() && t[j] == '@') {
        out += "//";
        i = j + 1;
        continue;
      }
    }
    out += t[i++];
  }
  return out;
}

void DeliveryLog::Record(DeliveryEntry e) {
  e.reason = redactSecrets(std::move(e.reason));
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(e));
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<DeliveryEntry> DeliveryLog::Entries() const {
  std::lock_guard lock(mu_);
  return std::vector<DeliveryEntry>(entries_.rbegin(), entries_.rend());
}

void DeliveryLog::SetDepth(size_t queueDepth, size_t spooled) {
  std::lock_guard lock(mu_);
  queueDepth_ = queueDepth;
  spooled_ = spooled;
}

size_t DeliveryLog::QueueDepth() const {
  std::lock_guard lock(mu_);
  return queueDepth_;
}

size_t DeliveryLog::Spooled() const {
  std::lock_guard lock(mu_);
  return spooled_;
}

std::string DeliveryLog::ToJSON() const {
  std::vector<DeliveryEntry> entries = Entries();
  json::Writer w;
  w.beginObject().field("queue_depth", QueueDepth()).field("spooled", Spooled());
  w.key("entries").beginArray();
  for (const auto& e : entries) {
    w.beginObject()
        .field("time", base::formatLocal(static_cast<std::time_t>(e.time), "%Y-%m-%d %H:%M:%S"))
        .field("id", std::to_string(e.id))
        .field("source", e.source)
        .field("channel", e.channel)
        .field("state", deliveryStateName(e.state))
        .field("attempt", e.attempt)
        .field("title", e.title)
        .field("reason", e.reason)
        .endObject();
  }
  return w.endArray().endObject().take();
}

}  // namespace vesk::notifier
