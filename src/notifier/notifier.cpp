/*
 * Sends notifications over libcurl: JSON posts for the DingTalk and WeCom robots and the alert
 * webhook, and SMTP submission for e-mail. The public SendX functions wrap their Uncounted forms
 * and add one telemetry count per call. The robots split the Markdown into parts and post them in
 * order through sendParts and postJSON, and the webhook goes through postExpecting2xx; both end in
 * post, which reads at most 64 KiB of reply. E-mail checks its settings, builds a base64
 * text/plain message and submits it, watching the SMTP dialogue through libcurl's debug and
 * progress callbacks so that a configured login is never skipped.
 */
#include "notifier/notifier.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/crypto.h"
#include "base/curl.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "notifier/split.h"
#include "telemetry/counters.h"

namespace vesk::notifier {

namespace {

// Whole-transfer limit for each robot or webhook post; a split robot message spends it once per
// part.
constexpr std::chrono::milliseconds kPostTimeout{10000};
// Covers only the SMTP connect phase; the whole transfer is bounded by the settings' timeout.
constexpr long kSMTPConnectTimeoutMs = 10000;

// The loaded libcurl function table; post and submit call base::LoadCurl first and return early
// when it fails, and the deleters only run on handles made after that.
const base::Curl& cu() { return base::LoadedCurl(); }

struct EasyDeleter {
  void operator()(CURL* c) const { cu().easy_cleanup(c); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { cu().slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using List = std::unique_ptr<curl_slist, ListDeleter>;

bool appendList(List& list, const std::string& item) {
  curl_slist* next = cu().slist_append(list.get(), item.c_str());
  // On failure the old list stays owned by `list` and is freed with it.
  if (next == nullptr) return false;
  (void)list.release();
  // The old head was released just before because it is the returned head (or the list was empty),
  // so reset must not free it.
  list.reset(next);
  return true;
}

// A receiver's reply is read into memory and may end up in a failure reason: at
// most kMaxReplyBytes of it. A longer reply ends the transfer (libcurl's write
// error), and what was read stands for the answer.
constexpr size_t kMaxReplyBytes = 64 * 1024;

struct ReplyBody {
  std::string text;
  bool overLimit = false;
};

// Example with the 64 KiB (65,536-byte) limit: 65,000 bytes are held and a 1,000-byte chunk
// arrives, so 536 bytes are kept, overLimit is set, and returning 0 instead of 1,000 makes libcurl
// stop with a write error.
size_t collectBody(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<ReplyBody*>(user);
  size_t bytes = size * n;
  if (body->text.size() + bytes > kMaxReplyBytes) {
    body->text.append(data, kMaxReplyBytes - body->text.size());
    body->overLimit = true;
    return 0;
  }
  body->text.append(data, bytes);
  return bytes;
}

// Prefers libcurl's detailed error buffer, with trailing line breaks dropped; when that buffer
// stayed empty, it uses the generic text for the code.
std::string curlError(CURLcode rc, const char* errbuf) {
  if (errbuf[0] != '\0') {
    std::string e = errbuf;
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
    return e;
  }
  return cu().easy_strerror(rc);
}

struct HTTPAnswer {
  bool answered = false;  // a status line arrived
  long status = 0;
  std::string body;   // as much as was read
  std::string error;  // the transport error, also when the body broke off
};

// Posts the payload as JSON over http or https only, through the proxy route chosen for the URL,
// and reports status, body and transport error side by side, so a reply that broke off still has
// its status.
HTTPAnswer post(const std::string& url, const std::string& payload,
                std::chrono::milliseconds timeout, const PostOptions& options) {
  HTTPAnswer a;
  if (auto lib = base::LoadCurl(); !lib) {
    a.error = lib.error();
    return a;
  }
  Easy c(cu().easy_init());
  if (!c) {
    a.error = "curl_easy_init failed";
    return a;
  }
  List headers;
  // The empty Expect header stops libcurl from sending Expect: 100-continue and waiting for the
  // server before it sends the body.
  if (!appendList(headers, "Content-Type: application/json") || !appendList(headers, "Expect:")) {
    a.error = "out of memory";
    return a;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* h = c.get();
  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  cu().easy_setopt(h, CURLOPT_URL, url.c_str());
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // No signals: libcurl runs on worker threads, and its time-outs must not rely on SIGALRM.
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  base::applyProxy(h, base::proxyRoute(url, options.proxy));
  cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  cu().easy_setopt(h, CURLOPT_POST, 1L);
  // libcurl does not copy the payload; it stays alive in the caller until easy_perform returns.
  cu().easy_setopt(h, CURLOPT_POSTFIELDS, payload.data());
  cu().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  cu().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  ReplyBody body;
  cu().easy_setopt(h, CURLOPT_WRITEFUNCTION, collectBody);
  cu().easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = cu().easy_perform(h);
  // Stays 0 when no status line arrived, for example on connect failures or time-outs before the
  // reply.
  cu().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
  a.body = std::move(body.text);
  // An answer whose body broke off midway still counts with what was read.
  a.answered = a.status > 0;
  // Checked first because the write error libcurl then reports is our own cut, and this text says
  // why.
  if (body.overLimit) {
    a.error = "reply longer than 64 KiB, cut";
  } else if (rc != CURLE_OK) {
    a.error = curlError(rc, errbuf);
  }
  return a;
}

// A failure reason from an answer; a body that broke off also names the error.
std::string reason(const HTTPAnswer& a, std::string text) {
  // Example: the text "HTTP 502: ..." with a transfer error e becomes "HTTP 502: ... (e)"; without
  // an error the text is returned as given.
  if (!a.error.empty()) text += " (" + a.error + ")";
  return text;
}

// Robot replies: a JSON object whose errcode (an integer, 0 when missing) is 0.
bool robotReplyOK(const std::string& body) {
  // Examples: {"errcode":0,"errmsg":"ok"} and {} pass, while {"errcode":45009} fails, as do a JSON
  // array, a string errcode such as "0" and a body that does not parse.
  auto j = json::parse(body);
  if (!j) return false;
  if (j->is_null()) return true;  // decodes to the zero reply
  if (!j->is_object()) return false;
  auto it = j->find("errcode");
  if (it == j->end() || it->is_null()) return true;
  if (!it->is_number_integer()) return false;
  // The code is read with the signedness it was parsed with, so a large unsigned code is compared
  // without a conversion to int64_t.
  return it->is_number_unsigned() ? it->get<uint64_t>() == 0 : it->get<int64_t>() == 0;
}

// Builds {"markdown":{textKey:text[,"title":title]},"msgtype":"markdown"}; DingTalk passes "text"
// with a title, and WeCom passes "content" without one.
std::string markdownBody(const char* textKey, const std::string& text, const std::string* title) {
  json::Writer w;
  w.beginObject().key("markdown").beginObject().field(textKey, text);
  if (title) w.field("title", *title);
  w.endObject().field("msgtype", "markdown").endObject();
  return w.take();
}

// ---- e-mail ----

bool hasControl(std::string_view s) {
  // True for any C0 control byte or DEL; bytes from 0x80 up, as in UTF-8 names, pass.
  return std::any_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool isLocalHost(const std::string& host) {
  // Matches exact names only. This decides whether a login over plain SMTP must use STARTTLS, so
  // other loopback spellings count as remote.
  return host == "localhost" || host == "127.0.0.1" || host == "::1";
}

// What the debug stream shows of the SMTP dialogue. Only server lines are kept;
// our own commands are looked at for their verb only (AUTH carries credentials).
struct Dialogue {
  // smtp rather than smtps: the dialogue starts unencrypted.
  bool plainPath = false;
  // A username is configured.
  bool wantAuth = false;
  bool starttlsSent = false;
  bool authSent = false;
  // The reply to the latest EHLO/HELO.
  bool greeting = false;
  bool greetingDone = false;
  // Whether the latest greeting followed a STARTTLS command.
  bool greetingAfterTLS = false;
  bool offersAuth = false;
  bool offersStarttls = false;
  // Appended to failure reasons unless the libcurl error already holds it.
  std::string lastServerLine;
  bool abortedNoAuth = false;

  // On the plain path a configured login requires AUTH in the final greeting; an
  // offered STARTTLS comes first, and the greeting after it decides.
  bool noAuthOffered() const {
    // Example: an EHLO reply that lists STARTTLS but no AUTH gives false, since the greeting after
    // STARTTLS decides; that second reply without AUTH gives true, and the transfer is stopped.
    return plainPath && wantAuth && !authSent && greetingDone && !offersAuth &&
           (greetingAfterTLS || !offersStarttls);
  }
};

// Example: "250-AUTH PLAIN LOGIN" gives the verb "auth" (so does "250-AUTH=LOGIN"), and the '-'
// after the code means more lines follow; "250 SIZE 1000" ends the greeting.
void onServerLine(Dialogue& d, std::string line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.empty()) return;
  d.lastServerLine = line;
  // Capabilities come only from the reply to the latest EHLO/HELO; other lines just update
  // lastServerLine.
  if (!d.greeting || d.greetingDone) return;
  if (line.size() >= 4) {
    std::string cap = base::toLower(line.substr(4));
    std::string verb = cap.substr(0, cap.find_first_of(" ="));
    if (verb == "auth") d.offersAuth = true;
    if (verb == "starttls") d.offersStarttls = true;
  }
  if (line.size() < 4 || line[3] != '-') d.greetingDone = true;
}

int onDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  auto& d = *static_cast<Dialogue*>(user);
  // HEADER_IN carries server reply lines; HEADER_OUT carries our own commands.
  if (type == CURLINFO_HEADER_IN) {
    // One or more complete lines.
    std::string_view text(data, size);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      onServerLine(d, std::string(text.substr(start, end - start)));
      start = end + 1;
    }
  } else if (type == CURLINFO_HEADER_OUT) {
    // At most 8 bytes, enough for "starttls", so the rest of an AUTH line, which holds
    // credentials, is never copied.
    std::string verb = base::toLower(std::string(data, std::min<size_t>(size, 8)));
    if (verb.rfind("ehlo", 0) == 0 || verb.rfind("helo", 0) == 0) {
      d.greeting = true;
      d.greetingDone = false;
      // A new greeting replaces the capabilities of the previous one and records whether it is the
      // one after STARTTLS.
      d.greetingAfterTLS = d.starttlsSent;
      d.offersAuth = d.offersStarttls = false;
    } else if (verb.rfind("starttls", 0) == 0) {
      d.starttlsSent = true;
    } else if (verb.rfind("auth", 0) == 0) {
      d.authSent = true;
    }
  }
  // libcurl's debug callback must return 0.
  return 0;
}

// Runs between protocol steps: stops before MAIL FROM when the server offers no AUTH.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // libcurl calls this only because submit clears CURLOPT_NOPROGRESS; a non-zero return aborts the
  // transfer.
  auto& d = *static_cast<Dialogue*>(user);
  if (d.noAuthOffered()) {
    d.abortedNoAuth = true;
    return 1;
  }
  return 0;
}

struct Upload {
  const std::string* data;
  size_t at = 0;
  Dialogue* dialogue;
};

// Feeds the message to libcurl's DATA upload; returning 0 once `at` reaches the end ends the
// upload.
size_t readMessage(char* buf, size_t size, size_t n, void* user) {
  auto& u = *static_cast<Upload*>(user);
  // Second line of defence: no message leaves without the login that was asked for.
  if (u.dialogue->plainPath && u.dialogue->wantAuth && !u.dialogue->authSent) {
    u.dialogue->abortedNoAuth = true;
    return CURL_READFUNC_ABORT;
  }
  size_t k = std::min(size * n, u.data->size() - u.at);
  std::memcpy(buf, u.data->data() + u.at, k);
  u.at += k;
  return k;
}

// One SMTP submission over libcurl: implicit TLS (smtps) or plain with STARTTLS.
Status submit(const EmailSettings& s, const std::string& message) {
  if (auto lib = base::LoadCurl(); !lib) return Status::Fail(lib.error());
  Easy c(cu().easy_init());
  if (!c) return Status::Fail("curl_easy_init failed");
  CURL* h = c.get();

  std::string hostPart = s.host.find(':') != std::string::npos ? "[" + s.host + "]" : s.host;
  // The URL path is the name we greet with.
  std::string url =
      base::sprintf("%s://%s:%d/localhost", s.useTLS ? "smtps" : "smtp", hostPart, s.port);
  Dialogue d;
  // Only the plain path is checked for a skipped login, since smtps encrypts from the start.
  d.plainPath = !s.useTLS;
  d.wantAuth = !s.username.empty();

  List rcpts;
  for (const auto& r : s.to)
    if (!appendList(rcpts, r)) return Status::Fail("out of memory");
  Upload up{&message, 0, &d};
  char errbuf[CURL_ERROR_SIZE] = {0};

  cu().easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  cu().easy_setopt(h, CURLOPT_URL, url.c_str());
  cu().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  cu().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // SMTP never goes through a proxy, whatever the environment sets.
  cu().easy_setopt(h, CURLOPT_NOPROXY, "*");
  cu().easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kSMTPConnectTimeoutMs);
  cu().easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(s.timeout.count()));
  if (!s.caFile.empty()) cu().easy_setopt(h, CURLOPT_CAINFO, s.caFile.c_str());
  if (!s.useTLS) {
    // Credentials for a remote server travel only inside TLS: require STARTTLS.
    bool mustEncrypt = d.wantAuth && !isLocalHost(s.host);
    // ALL fails the transfer with CURLE_USE_SSL_FAILED when STARTTLS cannot be used; TRY uses
    // STARTTLS when offered and goes on in plain text otherwise.
    cu().easy_setopt(h, CURLOPT_USE_SSL, mustEncrypt ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  }
  if (d.wantAuth) {
    cu().easy_setopt(h, CURLOPT_USERNAME, s.username.c_str());
    cu().easy_setopt(h, CURLOPT_PASSWORD, s.password.c_str());
  }
  cu().easy_setopt(h, CURLOPT_MAIL_FROM, s.from.c_str());
  cu().easy_setopt(h, CURLOPT_MAIL_RCPT, rcpts.get());
  cu().easy_setopt(h, CURLOPT_UPLOAD, 1L);
  cu().easy_setopt(h, CURLOPT_READFUNCTION, readMessage);
  cu().easy_setopt(h, CURLOPT_READDATA, &up);
  cu().easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  cu().easy_setopt(h, CURLOPT_VERBOSE, 1L);  // feeds onDebug; nothing is printed
  cu().easy_setopt(h, CURLOPT_DEBUGFUNCTION, onDebug);
  cu().easy_setopt(h, CURLOPT_DEBUGDATA, &d);
  // Needed for onProgress to be called at all.
  cu().easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  cu().easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  cu().easy_setopt(h, CURLOPT_XFERINFODATA, &d);

  CURLcode rc = cu().easy_perform(h);
  if (rc == CURLE_OK) return Status::Ok();
  // Checked before the libcurl text, which would only name a callback abort.
  if (d.abortedNoAuth) return Status::Fail("smtp server does not offer AUTH; message not sent");
  std::string e = curlError(rc, errbuf);
  // Example reason: "refusing to send credentials without TLS: <libcurl error>".
  if (rc == CURLE_USE_SSL_FAILED && d.wantAuth && !s.useTLS && !isLocalHost(s.host))
    e = "refusing to send credentials without TLS: " + e;
  // Adds the server's last reply line, such as a rejection code, unless the libcurl text already
  // quotes it.
  if (!d.lastServerLine.empty() && e.find(d.lastServerLine) == std::string::npos)
    e += " (server: " + d.lastServerLine + ")";
  return Status::Fail(e);
}

}  // namespace

// Signs "<ms timestamp>\n<secret>" with HMAC-SHA256 keyed by the secret, then applies base64 and
// query escaping; the timestamp is the current time, so each post gets a fresh signature.
DingSignature dingSign(const std::string& secret) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  DingSignature sig;
  sig.timestamp = base::itoa(ms);
  std::string toSign = sig.timestamp + "\n" + secret;
  sig.sign = base::queryEscape(base::base64(base::hmacSha256(secret, toSign)));
  return sig;
}

// Robot semantics: success only for HTTP 200 with an errcode of 0. A 200 with another errcode
// fails with the raw body as reason, which isPermanentFailure reads as JSON, and any other status
// fails as "HTTP <status>: <body>".
Reply postJSON(const std::string& url, const std::string& payloadJSON,
               std::chrono::milliseconds timeout, const PostOptions& options) {
  HTTPAnswer a = post(url, payloadJSON, timeout, options);
  // With no status line, the reason is the transport error alone.
  if (!a.answered) return Reply::Fail(a.error);
  if (a.status == 200 && robotReplyOK(a.body)) return Reply(a.body);
  if (a.status == 200) return Reply::Fail(reason(a, a.body));
  return Reply::Fail(
      reason(a, base::sprintf("HTTP %d: %s", static_cast<int64_t>(a.status), a.body)));
}

namespace {

// The parts in order, each through postPart(k, part); stops at the first failure.
// A failure of the first part is the robot's reason unchanged (nothing was
// delivered, and a retry may judge it); a later one names the part.
template <class PostPart>
Reply sendParts(const std::vector<std::string>& parts, const PostOptions& options,
                PostPart postPart) {
  // What an empty part list returns.
  Reply last = Reply::Fail("nothing to send");
  if (parts.empty()) return last;
  // Clamped so at least one part is posted: firstPart 5 of 3 parts restarts at part 3 (index 2).
  // partsDone first reports the skipped parts as done.
  size_t k = std::min(options.firstPart, parts.size() - 1);
  if (options.partsDone) *options.partsDone = k;
  for (; k < parts.size(); ++k) {
    last = postPart(k, parts[k]);
    // Example: a failure on the second of three parts reads "part 2/3: <robot reason>".
    if (!last.ok() && k > 0)
      return Reply::Fail(base::sprintf("part %d/%d: %s", static_cast<int64_t>(k + 1),
                                       static_cast<int64_t>(parts.size()), last.error()));
    if (!last.ok()) return last;
    // Advanced after each success, so a retry with firstPart set to this value resumes after the
    // last delivered part.
    if (options.partsDone) *options.partsDone = k + 1;
  }
  return last;
}

}  // namespace

// Splits at kDingtalkMarkdownLimit; each part is signed anew when a secret is set and is titled
// "<title> (k/n)" when there are several parts.
Reply SendDingtalkUncounted(const std::string& webhook, const std::string& secret,
                            const std::string& title, const std::string& markdown,
                            const PostOptions& options) {
  std::vector<std::string> parts = splitMarkdown(markdown, kDingtalkMarkdownLimit);
  return sendParts(parts, options, [&](size_t k, const std::string& part) {
    std::string url = webhook;
    if (!secret.empty()) {
      DingSignature sig = dingSign(secret);
      // Keeps any query parameters already in the webhook URL.
      const char* sep = webhook.find('?') == std::string::npos ? "?" : "&";
      url = base::sprintf("%s%stimestamp=%s&sign=%s", webhook, std::string(sep), sig.timestamp,
                          sig.sign);
    }
    std::string partTitle = title;
    if (parts.size() > 1)
      partTitle += base::sprintf(" (%d/%d)", static_cast<int64_t>(k + 1),
                                 static_cast<int64_t>(parts.size()));
    return postJSON(url, markdownBody("text", part, &partTitle), kPostTimeout, options);
  });
}

Reply SendWecomUncounted(const std::string& webhook, const std::string& markdown,
                         const PostOptions& options) {
  // WeCom takes no title; parts are only split at kWecomMarkdownLimit.
  return sendParts(
      splitMarkdown(markdown, kWecomMarkdownLimit), options, [&](size_t, const std::string& part) {
        return postJSON(webhook, markdownBody("content", part, nullptr), kPostTimeout, options);
      });
}

Reply SendWebhookUncounted(const std::string& url, const std::string& payloadJSON,
                           const PostOptions& options) {
  // Fails before any network use when no URL is configured.
  if (url.empty()) return Reply::Fail("webhook url 为空");
  return postExpecting2xx(url, payloadJSON, kPostTimeout, options);
}

// Any 2xx is success whatever the body, which is kept as the reply text.
Reply postExpecting2xx(const std::string& url, const std::string& payloadJSON,
                       std::chrono::milliseconds timeout, const PostOptions& options) {
  HTTPAnswer a = post(url, payloadJSON, timeout, options);
  if (!a.answered) return Reply::Fail(a.error);
  if (a.status >= 200 && a.status <= 299) return Reply(a.body);
  return Reply::Fail(
      reason(a, base::sprintf("HTTP %d: %s", static_cast<int64_t>(a.status), a.body)));
}

// Example: "CPU high" stays as it is, while a subject with non-ASCII bytes or one holding "=?"
// becomes a single encoded word =?UTF-8?B?<base64>?=.
std::string encodeHeader(std::string_view text) {
  bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7f;
  });
  // Plain text that holds "=?" would be read as an encoded word of its own: a
  // process name in a title could show as anything.
  if (plain && text.find("=?") == std::string_view::npos) return std::string(text);
  return "=?UTF-8?B?" + base::base64(text) + "?=";
}

// Headers end in CRLF and the body is base64 in 76-character lines, so 200 characters of base64
// give lines of 76, 76 and 48.
std::string buildMessage(const std::string& from, const std::vector<std::string>& to,
                         const std::string& subject, const std::string& body, std::time_t now) {
  std::string m;
  m += "From: " + from + "\r\n";
  m += "To: " + base::join(to, ", ") + "\r\n";
  m += "Subject: " + encodeHeader(subject) + "\r\n";
  m += "Date: " + base::rfc5322(now) + "\r\n";
  m += "MIME-Version: 1.0\r\n";
  m += "Content-Type: text/plain; charset=UTF-8\r\n";
  m += "Content-Transfer-Encoding: base64\r\n";
  m += "\r\n";
  std::string b64 = base::base64(body);
  for (size_t i = 0; i < b64.size(); i += 76) {
    m.append(b64, i, 76);
    m += "\r\n";
  }
  return m;
}

Reply SendEmailUncounted(const std::string& subject, const std::string& body,
                         const EmailSettings& s) {
  // These checks run before any connection, so a bad setting fails without network use.
  if (s.host.empty() || s.to.empty() || s.from.empty())
    return Reply::Fail("email 配置不完整(host/from/to)");
  // Addresses go into the envelope commands and the headers as they are: a line
  // break there would start a new command or header.
  if (hasControl(s.from)) return Reply::Fail("invalid sender address " + base::quote(s.from));
  for (const auto& r : s.to)
    if (hasControl(r) || r.empty())
      return Reply::Fail("invalid recipient address " + base::quote(r));
  // The host is placed into the URL, where a space, '/', '?', '#' or '@' would change what the URL
  // names.
  if (hasControl(s.host) || s.host.find_first_of(" /?#@") != std::string::npos)
    return Reply::Fail("invalid smtp host " + base::quote(s.host));
  // Exceptions derived from std::exception that are thrown while building or submitting become a
  // failed Reply.
  try {
    std::string message = buildMessage(s.from, s.to, subject, body, std::time(nullptr));
    if (Status err = submit(s, message); !err.ok()) return Reply::Fail(err.error());
  } catch (const std::exception& e) {
    return Reply::Fail(e.what());
  }
  return Reply("ok");
}

namespace {
// One sent or failed counter per call, labelled by channel; a split robot message counts once,
// whatever its number of parts.
Reply counted(const char* channel, Reply o) {
  telemetry::Add(o.ok() ? telemetry::kNotifySent : telemetry::kNotifyFailed,
                 {{"channel", channel}});
  return o;
}
}  // namespace

Reply SendDingtalk(const std::string& webhook, const std::string& secret, const std::string& title,
                   const std::string& markdown, const PostOptions& post) {
  return counted("dingtalk", SendDingtalkUncounted(webhook, secret, title, markdown, post));
}

Reply SendWecom(const std::string& webhook, const std::string& markdown, const PostOptions& post) {
  return counted("wecom", SendWecomUncounted(webhook, markdown, post));
}

Reply SendWebhook(const std::string& url, const std::string& payloadJSON, const PostOptions& post) {
  return counted("webhook", SendWebhookUncounted(url, payloadJSON, post));
}

Reply SendEmail(const std::string& subject, const std::string& body, const EmailSettings& s) {
  return counted("email", SendEmailUncounted(subject, body, s));
}

}  // namespace vesk::notifier
