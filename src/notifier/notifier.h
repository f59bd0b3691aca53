#pragma once

// The outbound channels: DingTalk and WeCom robots, the webhook and SMTP. Called
// from the dispatcher's thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vesk::notifier {

// The outbound channels. Every operation is synchronous, keeps no state, never logs
// and never throws; failures come back as (false, one-line reason). Reasons never
// carry a password, a robot secret or a webhook URL.

// How HTTP posts reach their server.
struct PostOptions {
  // notify.proxy: "" = the proxy environment, "direct" or "none" = no proxy, else
  // the proxy's URL (see base::proxyRoute; loopback is never proxied).
  std::string proxy;
  // A message split into parts: the parts before this one were delivered by an
  // earlier attempt and are not sent again.
  size_t firstPart = 0;
  // Set to the number of parts delivered so far (firstPart on a failure of it).
  size_t* partsDone = nullptr;
};

// DingTalk group robot: a Markdown message with a title. With a secret the URL gets
// "timestamp" and "sign" query parameters. Ok only for status 200 with errcode 0.
// 10-second limit for each post. Markdown beyond the robot's limit goes out as
// numbered parts (splitMarkdown), in order, the title also numbered; the first
// part that fails ends the call (a later part's reason is "part k/n: <reason>"),
// the ok text is the last part's reply. A retry passes firstPart so the parts that
// arrived are not repeated.
Reply SendDingtalk(const std::string& webhook, const std::string& secret, const std::string& title,
                   const std::string& markdown, const PostOptions& post = {});
// WeCom group robot, same reply rule, limit and splitting.
Reply SendWecom(const std::string& webhook, const std::string& markdown,
                const PostOptions& post = {});
// Posts an already encoded JSON text (base/json); any 2xx is ok. 10-second limit;
// never split.
Reply SendWebhook(const std::string& url, const std::string& payloadJSON,
                  const PostOptions& post = {});

struct EmailSettings {
  std::string host;
  int64_t port = 0;
  std::string username;  // empty: no authentication
  std::string password;
  std::string from;
  std::vector<std::string> to;
  bool useTLS = false;  // implicit TLS from the first byte; otherwise STARTTLS when offered
  // Certificates to trust instead of the system store (tests); empty = system store.
  std::string caFile;
  // Bound for the whole submission; connecting alone is limited to 10 seconds.
  std::chrono::milliseconds timeout{60000};
};

// Sends one text/plain UTF-8 message (Base64 body), never split and never through
// a proxy. Credentials go out only after the server offered AUTH, with a mechanism
// libcurl picks among those offered, and only over TLS unless the host is
// localhost, 127.0.0.1 or ::1; on the plain path a server that offers no AUTH fails
// the send. Ok message "ok".
Reply SendEmail(const std::string& subject, const std::string& body, const EmailSettings& s);

// Building blocks, exposed for tests.

struct DingSignature {
  std::string timestamp;  // Unix time in milliseconds
  std::string sign;       // Base64 HMAC-SHA256 of timestamp "\n" secret, query-escaped
};
DingSignature dingSign(const std::string& secret);

// POST with Content-Type application/json and the given overall time-out; ok for
// status 200 whose body is a JSON object with errcode 0 (a missing errcode reads
// as 0). Not ok: the body, "HTTP %d: %s", or the transport error text.
Reply postJSON(const std::string& url, const std::string& payloadJSON,
               std::chrono::milliseconds timeout, const PostOptions& post = {});

// POST with Content-Type application/json; ok for any 2xx (the body), else
// "HTTP %d: %s" or the transport error text. Not counted in the telemetry.
Reply postExpecting2xx(const std::string& url, const std::string& payloadJSON,
                       std::chrono::milliseconds timeout, const PostOptions& post = {});

// The whole message: headers ended by CR LF, Date in RFC 5322 form for `now` in
// local time, the body in Base64 lines of 76 characters.
std::string buildMessage(const std::string& from, const std::vector<std::string>& to,
                         const std::string& subject, const std::string& body, std::time_t now);

// One RFC 2047 encoded word ("=?UTF-8?B?...?=") when the text has a byte outside
// printable ASCII (non-ASCII, CR, LF or another control character) or holds "=?",
// else the text.
std::string encodeHeader(std::string_view text);

}  // namespace vesk::notifier
