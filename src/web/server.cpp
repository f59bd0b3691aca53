#include "web/server.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

namespace vesk::web {

// ---------------------------------------------------------------- helpers

bool safeName(std::string_view name) {
  if (name.empty()) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name)
    if (c == '/' || c == '\\' || c == '\0') return false;
  return true;
}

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

bool sameOrigin(std::string_view origin, std::string_view hostHeader) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalFold(origin.substr(0, scheme.size()), scheme))
    return false;
  return equalFold(origin.substr(scheme.size()), hostHeader);
}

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

void writeStatus(Response& res, int status) {
  if (res.status == -1) res.status = status;
  res.body.clear();
}

std::string queryValue(const Request& req, const char* key) {
  for (const auto& [k, v] : req.query)
    if (k == key) return v;
  return "";
}

std::optional<std::string> unsupportedNumber(double v) {
  if (std::isnan(v)) return std::string("json: unsupported value: NaN");
  if (std::isinf(v))
    return std::string(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return std::nullopt;
}

// ---------------------------------------------------------------- filter and UI

bool Server::Impl::basicAuthFilter(const Request& req, Response& res) const {
  const auto& want = cfg->Web.Auth;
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
  }
  if (ok) return true;
  res.set_header("WWW-Authenticate", "Basic realm=\"vesk\"");
  if (res.status == -1) res.status = 401;
  res.set_header("Content-Type", "text/plain; charset=utf-8");
  res.body = "Unauthorized";
  return false;
}

bool Server::Impl::admit(const Request& req, Response& res) const {
  std::string host = req.header("Host");
  // A request without Host is HTTP/1.0 from a program; browsers always send one.
  if (req.hasHeader("Host") && !hostAllowed(host, cfg->Web)) {
    res.status = 403;
    return false;
  }
  if (req.method == "POST" && req.hasHeader("Origin") && !sameOrigin(req.header("Origin"), host)) {
    res.status = 403;
    return false;
  }
  if (cfg->Web.Auth.Enabled && !basicAuthFilter(req, res)) return false;
  return true;
}

void Server::Impl::handleIndex(const Request&, Response& res) const {
  std::string_view file = embeddedFile("index.html");
  if (file.data() == nullptr) return writeStatus(res, 500);
  sendBody(res, std::string(file), "text/html; charset=utf-8");
}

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
    res = Response{500, {}, {}};
  } catch (...) {
    logging::Warnf("web request %s %s failed: %s", req.method, req.path,
                   std::string("unknown error"));
    res = Response{500, {}, {}};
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
  static_cast<Fields*>(cls)->emplace_back(std::string(key ? key : "", key ? keySize : 0),
                                          std::string(value ? value : "", value ? valueSize : 0));
  return MHD_YES;
}

Impl::Conn* connOf(MHD_Connection* c) {
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info ? static_cast<Impl::Conn*>(info->socket_context) : nullptr;
}

MHD_Result send(Impl& s, MHD_Connection* c, Response res, bool close) {
  if (res.status <= 0) res.status = 200;
  // The body moves to the library, which frees it once sent.
  auto* body = new std::string(std::move(res.body));
  MHD_Response* r = MHD_create_response_from_buffer_with_free_callback_cls(
      body->size(), body->data(), [](void* b) { delete static_cast<std::string*>(b); }, body);
  if (r == nullptr) {
    delete body;
    return MHD_NO;
  }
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
    conn->reading = false;
    close = close || ++conn->answered >= s.options.keepAliveMaxCount;
  }
  if (close) (void)MHD_add_response_header(r, "Connection", "close");
  MHD_Result ret = MHD_queue_response(c, unsigned(res.status), r);
  MHD_destroy_response(r);
  return ret;
}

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
  if (p->refused) return MHD_YES;
  if (Impl::Conn* conn = connOf(c)) {
    // Received whole: the deadline does not cover the handler's own time.
    std::lock_guard lock(s.connMu);
    conn->reading = false;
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

void onCompleted(void* cls, MHD_Connection* c, void** reqCls, MHD_RequestTerminationCode) {
  delete static_cast<Pending*>(*reqCls);
  *reqCls = nullptr;
  Impl& s = *static_cast<Impl*>(cls);
  if (Impl::Conn* conn = connOf(c)) {
    // The next request on this connection has its own deadline.
    std::lock_guard lock(s.connMu);
    conn->reading = true;
    conn->since = Clock::now();
  }
}

void onConnection(void* cls, MHD_Connection* c, void** socketCtx,
                  MHD_ConnectionNotificationCode code) {
  Impl& s = *static_cast<Impl*>(cls);
  if (code == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* conn = new Impl::Conn;
    const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    conn->fd = info ? info->connect_fd : -1;
    conn->since = Clock::now();
    std::lock_guard lock(s.connMu);
    s.conns.insert(conn);
    *socketCtx = conn;
    return;
  }
  auto* conn = static_cast<Impl::Conn*>(*socketCtx);
  if (conn == nullptr) return;
  std::lock_guard lock(s.connMu);
  s.conns.erase(conn);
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
  return Result<int>::Fail(std::strerror(lastErr != 0 ? lastErr : EADDRNOTAVAIL));
}

int boundPort(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return -1;
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&sa)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&sa)->sin_port);
}

}  // namespace

void Server::Impl::watch() {
  std::unique_lock lock(connMu);
  while (!stopWatchdog) {
    watchdogWake.wait_for(lock, std::chrono::milliseconds(250));
    auto limit = Clock::now() - std::chrono::seconds(options.requestDeadlineSec);
    // A connection leaves the set (under this lock) before its socket is closed,
    // so every fd here is still the connection's own.
    for (Conn* c : conns)
      if (c->reading && c->since < limit && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
  }
}

// ---------------------------------------------------------------- server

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

Status Server::Start() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.started) return Status::Ok();
  s.started = true;

  if (s.cfg->Web.Auth.Enabled &&
      (s.cfg->Web.Auth.Username.empty() || s.cfg->Web.Auth.Password.empty()))
    logging::Warnf("web auth enabled without a username and password: every request is refused");

  const std::string& addr = s.cfg->Web.Addr;
  logging::Infof("web server enabled at http://%s", addr);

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
  unsigned timeout = unsigned(o.readTimeoutSec > 0 ? o.readTimeoutSec : 5);
  s.daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, 0, nullptr, nullptr, onRequest, &s,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_THREAD_POOL_SIZE,
      unsigned(o.threads > 0 ? o.threads : 1), MHD_OPTION_CONNECTION_LIMIT,
      unsigned(o.maxConnections), MHD_OPTION_PER_IP_CONNECTION_LIMIT,
      unsigned(o.maxConnectionsPerPeer), MHD_OPTION_CONNECTION_MEMORY_LIMIT, size_t(o.maxHeadBytes),
      MHD_OPTION_CONNECTION_TIMEOUT, timeout, MHD_OPTION_NOTIFY_COMPLETED, onCompleted, &s,
      MHD_OPTION_NOTIFY_CONNECTION, onConnection, &s, MHD_OPTION_END);
  if (s.daemon == nullptr) {
    ::close(fd);
    std::string err = base::sprintf("web server: listen on %s failed: %s", addr,
                                    std::string("cannot start the HTTP server"));
    logging::Errorf("%s", err);
    return Status::Fail(err);
  }
  s.port = boundPort(fd);
  s.stopWatchdog = false;
  s.watchdog = std::thread([&s] { s.watch(); });
  return Status::Ok();
}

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
