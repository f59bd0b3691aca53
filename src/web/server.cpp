/*
 * Runs the console's HTTP server on libmicrohttpd's own threads and holds the request helpers that
 * the API handlers share. onConnection registers each connection with its peerKey and counts it
 * against that peer. handleRequest checks each request head before reading any body; dispatch then
 * routes it, and send turns the Response into a library response with security headers. Conn
 * records and per-peer counts are shared under connMu with the watch thread, which shuts down
 * sockets past their deadlines. Stop stops the library before the watchdog.
 */
#include "web/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "prom/prom.h"
#include "telemetry/exposition.h"
#include "web/api.h"
#include "web/assets.h"
#include "web/impl.h"
#include "web/peer.h"

namespace vesk::web {

// ---------------------------------------------------------------- helpers

bool safeName(std::string_view name) {
  // Rejects empty names, any '..' substring (so 'a..b' fails too), slashes, backslashes and NUL
  // bytes. A single '.' passes.
  if (name.empty()) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

// Strict standard base64: the length must be a multiple of 4, and any byte outside the alphabet
// fails. '=' is accepted only in the last two positions of the final group, and no data may follow
// it. Each group of four 6-bit values gives 24 bits, emitted as 3, 2 or 1 bytes for 0, 1 or 2 '='.
// Empty input gives an empty string.
std::optional<std::string> base64Decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        pad++;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t n =
        (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += char((n >> 16) & 0xff);
    if (pad < 2) out += char((n >> 8) & 0xff);
    if (pad < 1) out += char(n & 0xff);
  }
  return out;
}

// The scheme word is matched case-insensitively and must be followed by exactly one space. The
// decoded text is split at its first colon, so a password may contain colons but a user name
// cannot.
std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header) {
  constexpr std::string_view prefix = "basic ";
  if (header.size() < prefix.size()) return std::nullopt;
  for (size_t i = 0; i < prefix.size(); i++) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != prefix[i]) return std::nullopt;
  }
  auto decoded = base64Decode(header.substr(prefix.size()));
  if (!decoded) return std::nullopt;
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

bool splitHostPort(const std::string& addr, std::string& host, int& port) {
  std::string h, p;
  if (!addr.empty() && addr[0] == '[') {
    size_t close = addr.find("]:");
    if (close == std::string::npos) return false;
    h = addr.substr(1, close - 1);
    p = addr.substr(close + 2);
  } else {
    size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return false;
    h = addr.substr(0, colon);
    p = addr.substr(colon + 1);
    if (h.find(':') != std::string::npos) return false;  // IPv6 needs brackets
  }
  if (p.empty() || p.size() > 5) return false;
  int n = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > 65535) return false;
  host = h.empty() ? "0.0.0.0" : h;
  port = n;
  return true;
}

namespace {

// Case folding covers ASCII A-Z only. Every other byte, including UTF-8, must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The host part of a Host header value or of a listen address: brackets and
// port removed, lower-cased.
std::string hostPart(std::string_view v) {
  // An unclosed '[' keeps everything after it. Without brackets the host ends at the first colon.
  // For example, 'Example.COM:8080' gives 'example.com'.
  std::string h;
  if (!v.empty() && v[0] == '[') {
    size_t close = v.find(']');
    h = std::string(v.substr(1, close == std::string_view::npos ? v.size() - 1 : close - 1));
  } else {
    size_t colon = v.find(':');
    h = std::string(v.substr(0, colon));
  }
  for (auto& c : h) c = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  return h;
}

// True only for text that inet_pton parses as an IPv4 or IPv6 address. A host name never
// qualifies.
bool isAddressLiteral(const std::string& h) {
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// What every answer carries. The console page loads only its own files; its
// markup uses style attributes, hence 'unsafe-inline' for styles alone.
constexpr const char* kConsolePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' "
    "data:; object-src 'none'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

// Matches names case-insensitively and returns the first match. Both a missing header and an empty
// one give an empty string, which is why hasHeader exists.
std::string Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool Request::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

// Replaces the value of the first header with the same name in any case, keeping that header's
// spelling and position; otherwise appends a new one.
void Response::set_header(std::string_view name, std::string value) {
  for (auto& [k, v] : headers) {
    if (equalFold(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::string(name), std::move(value));
}

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return "";
}

bool hostAllowed(std::string_view hostHeader, const config::Web& web) {
  std::string h = hostPart(hostHeader);
  if (h.empty()) return false;
  if (config::isLoopbackHost(h)) return true;
  std::string listen = web.Addr.empty() || web.Addr[0] == ':' ? "" : hostPart(web.Addr);
  if (listen.empty() || listen == "0.0.0.0" || listen == "::") {
    // Every interface: an address literal names one of ours and cannot be rebound.
    if (isAddressLiteral(h)) return true;
  } else if (h == listen) {
    return true;
  }
  for (const auto& allowed : web.AllowedHosts)
    if (!allowed.empty() && h == hostPart(allowed)) return true;
  return false;
}

bool sameOrigin(std::string_view origin, std::string_view hostHeader, std::string_view scheme) {
  std::string prefix = std::string(scheme) + "://";
  if (origin.size() <= prefix.size() || !equalFold(origin.substr(0, prefix.size()), prefix))
    return false;
  return equalFold(origin.substr(prefix.size()), hostHeader);
}

// Lists the routes served while authentication is off: these exact paths, plus anything under
// /assets/, for GET or HEAD only.
bool openWithoutAuth(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") return false;
  static constexpr std::string_view open[] = {"/",
                                              "/api/status",
                                              "/api/metrics/live",
                                              "/api/metrics/system",
                                              "/api/metrics/history",
                                              "/api/metrics/alerts"};
  for (std::string_view p : open)
    if (path == p) return true;
  constexpr std::string_view assets = "/assets/";
  return path.substr(0, assets.size()) == assets;
}

FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
}

// Opens dir, then sub below it, then name below that. Each step uses O_NOFOLLOW, so a symbolic
// link as the last component of dir, as sub or as name fails. Only a regular file of at most
// maxBytes comes back, with status 200. A larger file gives 413 and no file; every other failure
// gives 404 and no file. FileBody's destructor closes the descriptor.
OpenedFile openBelow(const std::string& dir, const std::string& sub, const std::string& name,
                     uint64_t maxBytes) {
  constexpr int kDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  OpenedFile out{nullptr, 404};
  int top = ::open(dir.c_str(), kDir);
  if (top < 0) return out;
  int mid = ::openat(top, sub.c_str(), kDir);
  ::close(top);
  if (mid < 0) return out;
  // O_NONBLOCK: a FIFO in its place must not hold the worker.
  int fd = ::openat(mid, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ::close(mid);
  if (fd < 0) return out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  if (uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    out.status = 413;
    return out;
  }
  out.file = std::make_shared<const FileBody>(fd, uint64_t(st.st_size));
  out.status = 200;
  return out;
}

// A failed encoding becomes a 500 whose plain-text body is the error message; success becomes a
// 200 with a JSON body.
void writeJSON(Response& res, const Result<std::string>& encoded) {
  if (!encoded) {
    res.status = 500;
    res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.body = encoded.error();
    return;
  }
  res.status = 200;
  res.set_header("Content-Type", "application/json; charset=utf-8");
  res.body = encoded.value();
}

void sendBody(Response& res, std::string body, const std::string& contentType) {
  res.status = 200;
  if (!contentType.empty()) res.set_header("Content-Type", contentType);
  res.body = std::move(body);
}

// Sets the status only while it is still -1, so a status already chosen wins. The body is cleared
// in either case.
void writeStatus(Response& res, int status) {
  if (res.status == -1) res.status = status;
  res.body.clear();
}

void writeExplained(Response& res, int status, std::string text) {
  res.status = status;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = std::move(text);
}

// Matches the key exactly, case included, and the first occurrence wins. A missing key gives an
// empty string, which safeName rejects.
std::string queryValue(const Request& req, const char* key) {
  for (const auto& [k, v] : req.query)
    if (k == key) return v;
  return "";
}

// Gives nullopt for every finite value, and a message naming NaN, +Inf or -Inf otherwise.
std::optional<std::string> unsupportedNumber(double v) {
  if (std::isnan(v)) return std::string("json: unsupported value: NaN");
  if (std::isinf(v))
    return std::string(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return std::nullopt;
}

// ---------------------------------------------------------------- filter and UI

namespace {

// The console shows these texts as they are (see explainRefusal in app.js).
constexpr const char* kAuthOffText =
    "未开启认证：没有凭据的客户端只能看到本机概览（整机 "
    "CPU、内存与系统指标）。事件、证据文件、报告、"
    "通知记录、安全发现、泄漏趋势和 /metrics 需要认证：在配置中设置 web.auth.enabled: true 以及 "
    "web.auth.username 和 web.auth.password，然后重启 vesk。\n"
    "Authentication is off: a client without credentials sees only the machine overview. "
    "Incidents, evidence files, reports, the delivery log, threat findings, leak trends and "
    "/metrics need authentication: set web.auth.enabled: true with web.auth.username and "
    "web.auth.password in the configuration, then restart vesk.\n";
constexpr const char* kAuthRequiredText =
    "需要认证：请用配置中 web.auth.username 与 web.auth.password 的用户名和密码登录"
    "（scripts/demo 启动时会打印它们）。\n"
    "Authentication required: log in with web.auth.username and web.auth.password of the "
    "daemon's configuration (scripts/demo prints them when it starts).\n";

}  // namespace

// A peer still inside its throttle wait gets 429 with Retry-After before its credentials are read.
// Otherwise the Authorization header is compared. A success clears the peer's throttle; a failure
// is recorded, and logged when Failed returns true. A request without the header gets 401 without
// counting as a failure.
bool Server::Impl::basicAuthFilter(const Request& req, Response& res) const {
  const auto& want = cfg->Web.Auth;
  const auto now = LoginThrottle::Clock::now();
  if (auto wait = logins.Wait(req.peer, now); wait.count() > 0) {
    std::string secs = std::to_string(wait.count());
    res.set_header("Retry-After", secs);
    writeExplained(res, 429,
                   "登录失败次数过多，请 " + secs + " 秒后再试。\nToo many failed logins from " +
                       "this address: try again in " + secs + " s.\n");
    return false;
  }
  bool ok = false;
  if (req.hasHeader("Authorization")) {
    if (auto cred = parseBasicAuth(req.header("Authorization"))) {
      // Digests of equal length: the time tells neither which part failed nor
      // the length of the configured texts.
      bool user =
          base::constantTimeEqual(base::sha256Hex(cred->first), base::sha256Hex(want.Username));
      bool pass =
          base::constantTimeEqual(base::sha256Hex(cred->second), base::sha256Hex(want.Password));
      // Without configured credentials nothing is accepted.
      ok = user & pass & !want.Username.empty() & !want.Password.empty();
    }
    if (ok) {
      logins.Succeeded(req.peer);
    } else if (int failures = 0; logins.Failed(req.peer, now, failures)) {
      logging::Warnf(
          "web: %d failed logins from %s; its further attempts are refused for a "
          "growing delay",
          int64_t(failures), req.peer);
    }
  }
  if (ok) return true;
  res.set_header("WWW-Authenticate", "Basic realm=\"vesk\"");
  writeExplained(res, 401, kAuthRequiredText);
  return false;
}

// Checks run in this order: Host (403), then a cross-origin POST (403), then authentication when
// enabled. With authentication off, only the open-route list passes. A POST without an Origin
// header passes the origin check.
bool Server::Impl::admit(const Request& req, Response& res) const {
  std::string host = req.header("Host");
  // A request without Host is HTTP/1.0 from a program; browsers always send one.
  if (req.hasHeader("Host") && !hostAllowed(host, cfg->Web)) {
    res.status = 403;
    return false;
  }
  if (req.method == "POST" && req.hasHeader("Origin") &&
      !sameOrigin(req.header("Origin"), host, tls ? "https" : "http")) {
    res.status = 403;
    return false;
  }
  if (cfg->Web.Auth.Enabled) return basicAuthFilter(req, res);
  if (openWithoutAuth(req.method, req.path)) return true;
  // No credentials can be given: a 401 would only bring up the browser's dialog.
  res.set_header("X-Vesk-Refusal", "authentication-off");
  writeExplained(res, 403, kAuthOffText);
  return false;
}

void Server::Impl::handleIndex(const Request&, Response& res) const {
  std::string_view file = embeddedFile("index.html");
  // A missing embedded index is answered as a server error (500), not as 404.
  if (file.data() == nullptr) return writeStatus(res, 500);
  sendBody(res, std::string(file), "text/html; charset=utf-8");
}

// Names containing a slash or '..' are refused before lookup. Only .js and .css get a
// Content-Type; other assets go out without one, and send adds nosniff.
void Server::Impl::handleAsset(const Request& req, Response& res) const {
  const std::string& name = req.match;
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return writeStatus(res, 400);
  std::string_view file = embeddedFile(name);
  if (file.data() == nullptr) return writeStatus(res, 404);
  std::string type;  // none
  if (endsWith(name, ".js")) {
    type = "application/javascript; charset=utf-8";
  } else if (endsWith(name, ".css")) {
    type = "text/css; charset=utf-8";
  }
  sendBody(res, std::string(file), type);
}

// Matches assets by prefix first, then exact method and path from the table, then the Prometheus
// route. Any other request gets 404, including a known path with the wrong method. An exception
// from a handler is logged and replaces the whole response, headers and file included, with a bare
// 500.
void Server::Impl::dispatch(const Request& req, Response& res) const {
  using Handler = void (Impl::*)(const Request&, Response&) const;
  struct Route {
    const char* method;
    const char* path;
    Handler handler;
  };
  static const Route routes[] = {
      {"GET", "/", &Impl::handleIndex},
      {"GET", "/api/incidents", &Impl::handleIncidents},
      {"GET", "/api/incident", &Impl::handleIncidentDetail},
      {"GET", "/api/incident/file", &Impl::handleIncidentFile},
      {"GET", "/api/metrics/live", &Impl::handleMetricsLive},
      {"GET", "/api/leaks", &Impl::handleLeaks},
      {"GET", "/api/metrics/system", &Impl::handleMetricsSystem},
      {"GET", "/api/metrics/history", &Impl::handleMetricsHistory},
      {"GET", "/api/metrics/alerts", &Impl::handleMetricsAlerts},
      {"GET", "/api/threats", &Impl::handleThreats},
      {"GET", "/api/threats/db", &Impl::handleThreatDB},
      {"GET", "/api/status", &Impl::handleStatus},
      {"GET", "/api/notifications", &Impl::handleNotifications},
      {"GET", "/api/reports", &Impl::handleReports},
      {"GET", "/api/report", &Impl::handleReport},
      {"POST", "/api/report/now", &Impl::handleReportNow},
  };
  // HEAD is answered as GET; the body is left out when sent.
  const std::string_view method =
      req.method == "HEAD" ? std::string_view("GET") : std::string_view(req.method);
  try {
    constexpr std::string_view assets = "/assets/";
    if (method == "GET" && req.path.compare(0, assets.size(), assets) == 0) {
      // A copy carries the part after /assets/ in match, which handleAsset reads: '/assets/app.js'
      // gives 'app.js'.
      Request sub = req;
      sub.match = req.path.substr(assets.size());
      return handleAsset(sub, res);
    }
    for (const auto& r : routes)
      if (method == r.method && req.path == r.path) return (this->*r.handler)(req, res);
    if (method == "GET" && req.path == "/metrics") {
      // Prometheus scrape target, behind the same authentication.
      prom::Sources src{subs.stats.get(),  subs.sysBuf.get(), subs.leakDet.get(),
                        subs.metCol.get(), subs.metEng.get(), subs.threat.get()};
      return sendBody(res, prom::Render(src), telemetry::Exposition::kContentType);
    }
    res.status = 404;
  } catch (const std::exception& e) {
    logging::Warnf("web request %s %s failed: %s", req.method, req.path, std::string(e.what()));
    res = Response{500, {}, {}, nullptr};
  } catch (...) {
    logging::Warnf("web request %s %s failed: %s", req.method, req.path,
                   std::string("unknown error"));
    res = Response{500, {}, {}, nullptr};
  }
}

// ---------------------------------------------------------------- connections

namespace {

using Impl = Server::Impl;
using Clock = std::chrono::steady_clock;

// What the server keeps for a request between the calls of the access handler.
struct Pending {
  Request req;
  bool refused = false;  // an early answer was queued; the rest of the body is dropped
};

// With their lengths: a decoded query value may hold a NUL byte.
MHD_Result collect(void* cls, MHD_ValueKind, const char* key, size_t keySize, const char* value,
                   size_t valueSize) {
  // A null key or value becomes an empty string. Returning MHD_YES keeps the library iterating
  // over every value.
  static_cast<Fields*>(cls)->emplace_back(std::string(key ? key : "", key ? keySize : 0),
                                          std::string(value ? value : "", value ? valueSize : 0));
  return MHD_YES;
}

// Returns the Conn that onConnection stored as the socket context, or null when the library gives
// no info.
Impl::Conn* connOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Impl::Conn*>(info->socket_context) : nullptr;
}

// A file body is served from a duplicate of the descriptor, so the FileBody keeps its own, and its
// size is the one fstat gave openBelow. A string body over maxAnswerBytes is replaced by an empty
// 500, and the handler's headers are dropped too.
MHD_Response* bodyOf(Impl& s, Response& res) {
  if (res.file) {
    // The library reads the file as the client takes it and closes its own copy.
    int fd = ::fcntl(res.file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    MHD_Response* r = MHD_create_response_from_fd64(res.file->size, fd);
    if (r == nullptr) ::close(fd);
    return r;
  }
  if (res.body.size() > s.options.maxAnswerBytes) {
    logging::Warnf("web answer of %d bytes refused (limit %d)", int64_t(res.body.size()),
                   int64_t(s.options.maxAnswerBytes));
    res.status = 500;
    res.headers.clear();
    res.body.clear();
  }
  // The body moves to the library, which frees it once sent.
  auto* body = new std::string(std::move(res.body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* b) { delete static_cast<std::string*>(b); }, body);
  if (r == nullptr) delete body;
  return r;
}

// A status of 0 or below becomes 200. A Content-Security-Policy set by the handler, such as the
// evidence sandbox, replaces the console policy. Under connMu the connection enters the Writing
// phase. It is told to close once it reaches keepAliveMaxCount answers or is older than
// connectionDeadlineSec.
MHD_Result send(Impl& s, MHD_Connection* c, Response res, bool close) {
  if (res.status <= 0) res.status = 200;
  MHD_Response* r = bodyOf(s, res);
  if (r == nullptr) return MHD_NO;
  bool policy = false;
  for (const auto& [k, v] : res.headers) {
    (void)MHD_add_response_header(r, k.c_str(), v.c_str());  // only fails for bad bytes
    policy = policy || equalFold(k, "Content-Security-Policy");
  }
  (void)MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
  (void)MHD_add_response_header(r, "X-Frame-Options", "DENY");
  if (!policy) (void)MHD_add_response_header(r, "Content-Security-Policy", kConsolePolicy);
  Impl::Conn* conn = connOf(c);
  if (conn != nullptr) {
    std::lock_guard lock(s.connMu);
    conn->phase = Impl::Conn::Phase::Writing;
    conn->since = Clock::now();
    close = close || ++conn->answered >= s.options.keepAliveMaxCount ||
            conn->accepted < conn->since - std::chrono::seconds(s.options.connectionDeadlineSec);
  }
  if (close) (void)MHD_add_response_header(r, "Connection", "close");
  MHD_Result ret = MHD_queue_response(c, unsigned(res.status), r);
  MHD_destroy_response(r);
  return ret;
}

// The library calls this first with *reqCls null once the head is read, then once per body chunk,
// then with *uploadSize 0 when the body is complete. The first call builds the Pending and may
// answer at once with 431, 413 or admit's refusal, with the connection closing. Later calls
// collect the body up to maxBodyBytes, and the last call dispatches.
MHD_Result handleRequest(void* cls, MHD_Connection* c, const char* url, const char* method,
                         const char* upload, size_t* uploadSize, void** reqCls) {
  Impl& s = *static_cast<Impl*>(cls);
  const ServerOptions& o = s.options;
  auto* p = static_cast<Pending*>(*reqCls);
  if (p == nullptr) {
    // The head is complete: check it before any of the body is read.
    p = new Pending;
    *reqCls = p;
    p->req.method = method;
    p->req.path = url;
    if (Impl::Conn* conn = connOf(c)) {
      std::lock_guard lock(s.connMu);
      // A connection over its peer's share gets no answer; returning MHD_NO ends it.
      if (conn->overLimit) return MHD_NO;
      p->req.peer = conn->peer;
    }
    MHD_get_connection_values_n(c, MHD_HEADER_KIND, collect, &p->req.headers);
    MHD_get_connection_values_n(c, MHD_GET_ARGUMENT_KIND, collect, &p->req.query);
    bool tooLarge = p->req.headers.size() > o.maxHeaderCount;
    for (const auto& [k, v] : p->req.headers)
      tooLarge = tooLarge || k.size() + v.size() > o.maxHeaderLineBytes;
    Response early;
    if (tooLarge) {
      early.status = 431;
    } else if (std::string cl = p->req.header("Content-Length");
               !cl.empty() && std::strtoull(cl.c_str(), nullptr, 10) > o.maxBodyBytes) {
      early.status = 413;
    } else if (s.admit(p->req, early)) {
      return MHD_YES;  // wait for the body
    }
    p->refused = true;
    return send(s, c, std::move(early), true);
  }
  if (*uploadSize != 0) {
    if (!p->refused) {
      // This library cannot answer in the middle of a body: a body found too
      // large only here (chunked) ends the connection at once.
      if (p->req.body.size() + *uploadSize > o.maxBodyBytes) return MHD_NO;
      p->req.body.append(upload, *uploadSize);
    }
    *uploadSize = 0;
    return MHD_YES;
  }
  // A refused request already has its answer queued, so its final call does nothing more.
  if (p->refused) return MHD_YES;
  if (Impl::Conn* conn = connOf(c)) {
    // Received whole: the request deadline does not cover the handler's own time.
    std::lock_guard lock(s.connMu);
    conn->phase = Impl::Conn::Phase::Handling;
  }
  Response res;
  s.dispatch(p->req, res);
  return send(s, c, std::move(res), false);
}

// Nothing may throw into the library: a failure here ends that connection only.
MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char*,
                     const char* upload, size_t* uploadSize, void** reqCls) {
  try {
    return handleRequest(cls, c, url, method, upload, uploadSize, reqCls);
  } catch (...) {
    return MHD_NO;
  }
}

// Runs when a request ends, whatever the outcome, and frees the Pending created by its first call.
void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*reqCls);
  *reqCls = nullptr;
  Impl& s = *static_cast<Impl*>(cls);
  if (Impl::Conn* conn = connOf(c)) {
    // The next request on this connection has its own deadline.
    std::lock_guard lock(s.connMu);
    conn->phase = Impl::Conn::Phase::Reading;
    conn->since = Clock::now();
  }
}

// On start, registers a Conn, computes its peer key and counts it before any request arrives. The
// count includes connections over the limit, which are shut down at once and refused in
// handleRequest. On close, it undoes all of this and drops the peer's entry once its count reaches
// zero.
void onConnection(void* cls, MHD_Connection* c, void** socketCtx,
                  MHD_ConnectionNotificationCode code) {
  Impl& s = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Impl::Conn;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : -1;
    // peerKey may query the kernel over netlink, so it runs before connMu is taken.
    conn->peer = conn->fd >= 0 ? peerKey(conn->fd) : "unknown";
    conn->accepted = conn->since = Clock::now();
    std::lock_guard lock(s.connMu);
    s.conns.insert(conn);
    *socketCtx = conn;
    // Over the peer's share: closed, and nothing it sent is answered.
    conn->overLimit = ++s.peerConns[conn->peer] > s.options.maxConnectionsPerPeer;
    if (conn->overLimit && conn->fd >= 0) ::shutdown(conn->fd, SHUT_RDWR);
    return;
  }
  auto* conn = static_cast<Impl::Conn*>(*socketCtx);
  if (conn == nullptr) return;
  std::lock_guard lock(s.connMu);
  s.conns.erase(conn);
  if (auto it = s.peerConns.find(conn->peer); it != s.peerConns.end() && --it->second <= 0)
    s.peerConns.erase(it);
  delete conn;
  *socketCtx = nullptr;
}

// A listening socket for the address, SO_REUSEADDR but not SO_REUSEPORT (a
// second daemon must not share the port silently). An empty host listens on
// both address families.
Result<int> listenOn(const std::string& host, int port, bool anyFamily) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  std::vector<std::string> hosts;
  if (anyFamily) {
    hosts = {"::", "0.0.0.0"};  // the second only where IPv6 is missing
  } else {
    hosts = {host};
  }
  int lastErr = 0;
  for (const auto& h : hosts) {
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(h.c_str(), service.c_str(), &hints, &found); rc != 0) {
      // With an explicit host, a resolution failure ends at once. In any-family mode the next host
      // is tried.
      if (!anyFamily) return Result<int>::Fail(::gai_strerror(rc));
      continue;
    }
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd < 0) {
        lastErr = errno;
        continue;
      }
      int yes = 1, no = 0;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
      if (a->ai_family == AF_INET6 && anyFamily)
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
      if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 64) == 0) {
        ::freeaddrinfo(found);
        return fd;
      }
      lastErr = errno;
      ::close(fd);
    }
    ::freeaddrinfo(found);
    if (lastErr == EADDRINUSE) break;  // the other family would hide it
  }
  // When no error was recorded, EADDRNOTAVAIL is reported.
  return Result<int>::Fail(std::strerror(lastErr != 0 ? lastErr : EADDRNOTAVAIL));
}

// Reads back the port actually bound, so a configured port 0 reports the one the kernel chose.
// Returns -1 when getsockname fails.
int boundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

}  // namespace

// Wakes every 250 ms, or when notified, and shuts down late sockets while holding connMu. Take
// connectionDeadlineSec 300 and answerDeadlineSec 30: hard lies 330 s after accept. A connection
// still reading after 300 s is cut, and any connection is cut after 330 s.
void Server::Impl::watch() {
  std::unique_lock lock(connMu);
  while (!stopWatchdog) {
    watchdogWake.wait_for(lock, std::chrono::milliseconds(250));
    const auto now = Clock::now();
    const auto reading = now - std::chrono::seconds(options.requestDeadlineSec);
    const auto writing = now - std::chrono::seconds(options.answerDeadlineSec);
    const auto whole = now - std::chrono::seconds(options.connectionDeadlineSec);
    const auto hard = whole - std::chrono::seconds(options.answerDeadlineSec);
    // A connection leaves the set (under this lock) before its socket is closed,
    // so every fd here is still the connection's own. A slow reader of an answer
    // loses its slot as a slow sender of a request does. Past its deadline a
    // connection ends between requests (its last answer said "Connection:
    // close"), and at the latest one answer deadline later.
    for (Conn* c : conns) {
      bool late = c->accepted < hard || (c->accepted < whole && c->phase == Conn::Phase::Reading) ||
                  (c->phase == Conn::Phase::Reading && c->since < reading) ||
                  (c->phase == Conn::Phase::Writing && c->since < writing);
      if (late && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
  }
}

// ---------------------------------------------------------------- server

Status Server::Impl::loadTLS() {
  // No certificate and no key means plain HTTP. Setting only one of them still runs the checks,
  // which then fail on the empty path.
  const config::WebTLS& t = cfg->Web.TLS;
  if (t.Cert.empty() && t.Key.empty()) return Status::Ok();
  if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES)
    return Status::Fail("web server: web.tls is set but this libmicrohttpd has no TLS");
  // The key is the console's identity: no other user may read or replace it.
  struct stat st {};
  if (::stat(t.Key.c_str(), &st) != 0)
    return Status::Fail("web server: web.tls.key " + t.Key + ": " + std::strerror(errno));
  // The key file must belong to root or the effective user, with no group-write, other-write or
  // other-read bits. Group read is allowed.
  if ((st.st_mode & 0022) != 0 || (st.st_mode & 0004) != 0 ||
      (st.st_uid != 0 && st.st_uid != ::geteuid()))
    return Status::Fail("web server: web.tls.key " + t.Key +
                        " must belong to root and be neither readable nor writable by others");
  auto cert = base::readFile(t.Cert);
  if (!cert) return Status::Fail("web server: web.tls.cert " + t.Cert + ": " + cert.error());
  auto key = base::readFile(t.Key);
  if (!key) return Status::Fail("web server: web.tls.key " + t.Key + ": " + key.error());
  tlsCertPem = std::move(cert).value();
  tlsKeyPem = std::move(key).value();
  tls = true;
  return Status::Ok();
}

// Only records the configuration and the incidents path; nothing listens until Start.
Server::Server(std::shared_ptr<const config::Config> cfg, Subsystems subsystems,
               ServerOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->cfg = std::move(cfg);
  impl_->subs = std::move(subsystems);
  impl_->options = options;
  impl_->incidentsDir = base::joinPath(impl_->cfg->Paths.LogDir, "incidents");
}

Server::~Server() { Stop(); }

int Server::Port() const { return impl_->port.load(); }

// Runs under mu. Once started is set, later calls return Ok at once.
Status Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.started) return Status::Ok();
  s.started = true;

  if (s.cfg->Web.Auth.Enabled &&
      (s.cfg->Web.Auth.Username.empty() || s.cfg->Web.Auth.Password.empty()))
    logging::Warnf("web auth enabled without a username and password: every request is refused");

  const std::string& addr = s.cfg->Web.Addr;
  if (Status tls = s.loadTLS(); !tls.ok()) {
    logging::Errorf("%s", tls.error());
    return tls;
  }
  logging::Infof("web server enabled at %s://%s", std::string(s.tls ? "https" : "http"), addr);

  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) {
    std::string err = base::sprintf("web server: bad listen address %s", base::quote(addr));
    logging::Errorf("%s", err);
    return Status::Fail(err);
  }
  bool anyFamily = !addr.empty() && addr[0] == ':';
  Result<int> sock = listenOn(host, port, anyFamily);
  if (!sock) {
    std::string err = base::sprintf("web server: listen on %s failed: %s", addr, sock.error());
    logging::Errorf("%s", err);
    return Status::Fail(err);
  }
  const ServerOptions& o = s.options;
  int fd = sock.value();
  // A read timeout of 0 or less falls back to 5 seconds.
  unsigned timeout = unsigned(o.readTimeoutSec > 0 ? o.readTimeoutSec : 5);
  // The connections per peer are counted by onConnection (peerKey), not by the
  // library's per-address limit, which every loopback address would pass.
  MHD_OptionItem tlsOptions[] = {
      {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(s.tlsCertPem.c_str())},
      {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(s.tlsKeyPem.c_str())},
      {MHD_OPTION_END, 0, nullptr}};
  MHD_OptionItem noOptions[] = {{MHD_OPTION_END, 0, nullptr}};
  // Callbacks run on the library's pool threads, o.threads of them with at least one, and run
  // concurrently with the watchdog thread.
  unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL | (s.tls ? MHD_USE_TLS : 0);
  s.daemon = MHD_start_daemon(
      flags, 0, nullptr, nullptr, onRequest, &s, MHD_OPTION_LISTEN_SOCKET, fd,
      MHD_OPTION_THREAD_POOL_SIZE, unsigned(o.threads > 0 ? o.threads : 1),
      MHD_OPTION_CONNECTION_LIMIT, unsigned(o.maxConnections), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      size_t(o.maxHeadBytes), MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_NOTIFY_COMPLETED,
      onCompleted, &s, MHD_OPTION_NOTIFY_CONNECTION, onConnection, &s, MHD_OPTION_ARRAY,
      s.tls ? tlsOptions : noOptions, MHD_OPTION_END);
  if (s.daemon == nullptr) {
    ::close(fd);
    std::string err = base::sprintf("web server: listen on %s failed: %s", addr,
                                    std::string("cannot start the HTTP server"));
    logging::Errorf("%s", err);
    return Status::Fail(err);
  }
  // Port() reports the port actually bound, even when port 0 was configured, and -1 after Stop.
  s.port = boundPort(fd);
  s.stopWatchdog = false;
  s.watchdog = std::thread([&s] { s.watch(); });
  return Status::Ok();
}

// Guarded by mu, and does nothing unless a daemon is running. stopWatchdog is set under connMu, so
// the watchdog cannot miss the wake between its check and its wait.
void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.daemon == nullptr) return;
  s.port = -1;
  MHD_stop_daemon(s.daemon);  // closes the listening socket and every connection
  s.daemon = nullptr;
  {
    std::lock_guard connLock(s.connMu);
    s.stopWatchdog = true;
  }
  s.watchdogWake.notify_all();
  s.watchdog.join();
}

std::unique_ptr<Server> NewServer(std::shared_ptr<const config::Config> cfg,
                                  Subsystems subsystems) {
  return std::make_unique<Server>(std::move(cfg), std::move(subsystems));
}

}  // namespace vesk::web
