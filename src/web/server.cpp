#include "web/server.h"

#include <sys/socket.h>

#include <cerrno>
#include <cmath>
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

void writeJSON(httplib::Response& res, const Result<std::string>& encoded) {
  if (!encoded) {
    res.status = 500;
    res.set_content(encoded.error(), "text/plain; charset=utf-8");
    return;
  }
  res.status = 200;
  res.set_content(encoded.value(), "application/json; charset=utf-8");
}

void sendBody(httplib::Response& res, std::string body, const std::string& contentType) {
  res.status = 200;
  auto data = std::make_shared<const std::string>(std::move(body));
  if (data->empty()) {
    if (!contentType.empty()) res.set_header("Content-Type", contentType);
    return;
  }
  res.set_content_provider(data->size(), contentType,
                           [data](size_t offset, size_t length, httplib::DataSink& sink) {
                             return sink.write(data->data() + offset, length);
                           });
  if (contentType.empty()) res.headers.erase("Content-Type");
}

void writeStatus(httplib::Response& res, int status) {
  if (res.status == -1) res.status = status;
  res.body.clear();
}

std::string queryValue(const httplib::Request& req, const char* key) {
  // get_param_value with an index past the count is undefined in this library.
  if (req.get_param_value_count(key) == 0) return "";
  return req.get_param_value(key, 0);
}

std::optional<std::string> unsupportedNumber(double v) {
  if (std::isnan(v)) return std::string("json: unsupported value: NaN");
  if (std::isinf(v))
    return std::string(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  return std::nullopt;
}

// ---------------------------------------------------------------- filter and UI

httplib::Server::HandlerResponse Server::Impl::basicAuthFilter(const httplib::Request& req,
                                                               httplib::Response& res) const {
  const auto& want = cfg->Web.Auth;
  bool ok = false;
  if (req.get_header_value_count("Authorization") > 0) {
    if (auto cred = parseBasicAuth(req.get_header_value("Authorization", 0))) {
      // Both comparisons always run, so the time does not tell which one failed.
      bool user = base::constantTimeEqual(cred->first, want.Username);
      bool pass = base::constantTimeEqual(cred->second, want.Password);
      // Without configured credentials nothing is accepted.
      ok = user & pass & !want.Username.empty() & !want.Password.empty();
    }
  }
  if (ok) return httplib::Server::HandlerResponse::Unhandled;
  res.set_header("WWW-Authenticate", "Basic realm=\"vesk\"");
  if (res.status == -1) res.status = 401;
  res.set_content("Unauthorized", "text/plain; charset=utf-8");
  return httplib::Server::HandlerResponse::Handled;
}

void Server::Impl::handleIndex(const httplib::Request&, httplib::Response& res) const {
  std::string_view file = embeddedFile("index.html");
  if (file.data() == nullptr) return writeStatus(res, 500);
  sendBody(res, std::string(file), "text/html; charset=utf-8");
}

namespace {
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
}  // namespace

void Server::Impl::handleAsset(const httplib::Request& req, httplib::Response& res) const {
  std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : std::string();
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos)
    return writeStatus(res, 400);
  std::string_view file = embeddedFile(name);
  if (file.data() == nullptr) return writeStatus(res, 404);
  std::string type;  // none: the library's default applies
  if (endsWith(name, ".js")) {
    type = "application/javascript; charset=utf-8";
  } else if (endsWith(name, ".css")) {
    type = "text/css; charset=utf-8";
  }
  sendBody(res, std::string(file), type);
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

  const ServerOptions& o = s.options;
  int threads = o.threads > 0 ? o.threads : 8;
  s.http.new_task_queue = [threads] { return new httplib::ThreadPool(size_t(threads)); };
  s.http.set_tcp_nodelay(true);
  // The library's default also sets SO_REUSEPORT, which would let a second
  // daemon share the port silently; an address in use must fail.
  s.http.set_socket_options([](int sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.http.set_read_timeout(o.readTimeoutSec, 0);
  s.http.set_write_timeout(o.writeTimeoutSec, 0);
  s.http.set_keep_alive_timeout(o.keepAliveTimeoutSec);
  s.http.set_keep_alive_max_count(size_t(o.keepAliveMaxCount));
  s.http.set_payload_max_length(o.maxBodyBytes);
  // A handler that throws answers 500 and leaves the server running.
  s.http.set_exception_handler(
      [](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown error";
        try {
          if (ep) std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        logging::Warnf("web request %s %s failed: %s", req.method, req.path, what);
        res.status = 500;
        res.body.clear();
      });

  Impl* p = &s;
  if (s.cfg->Web.Auth.Enabled) {
    if (s.cfg->Web.Auth.Username.empty() || s.cfg->Web.Auth.Password.empty())
      logging::Warnf("web auth enabled without a username and password: every request is refused");
    s.http.set_pre_routing_handler([p](const httplib::Request& req, httplib::Response& res) {
      return p->basicAuthFilter(req, res);
    });
  }
  auto bind = [p](void (Impl::*h)(const httplib::Request&, httplib::Response&) const) {
    return [p, h](const httplib::Request& req, httplib::Response& res) { (p->*h)(req, res); };
  };
  s.http.Get("/", bind(&Impl::handleIndex));
  s.http.Get("/assets/(.*)", bind(&Impl::handleAsset));
  s.http.Get("/api/incidents", bind(&Impl::handleIncidents));
  s.http.Get("/api/incident", bind(&Impl::handleIncidentDetail));
  s.http.Get("/api/incident/file", bind(&Impl::handleIncidentFile));
  s.http.Get("/api/metrics/live", bind(&Impl::handleMetricsLive));
  s.http.Get("/api/leaks", bind(&Impl::handleLeaks));
  s.http.Get("/api/metrics/system", bind(&Impl::handleMetricsSystem));
  s.http.Get("/api/metrics/history", bind(&Impl::handleMetricsHistory));
  s.http.Get("/api/metrics/alerts", bind(&Impl::handleMetricsAlerts));
  s.http.Get("/api/threats", bind(&Impl::handleThreats));
  s.http.Get("/api/threats/db", bind(&Impl::handleThreatDB));
  s.http.Get("/api/reports", bind(&Impl::handleReports));
  s.http.Get("/api/report", bind(&Impl::handleReport));
  s.http.Post("/api/report/now", bind(&Impl::handleReportNow));
  // Prometheus scrape target, behind the same authentication.
  s.http.Get("/metrics", [p](const httplib::Request&, httplib::Response& res) {
    const Subsystems& b = p->subs;
    prom::Sources src{b.stats.get(),  b.sysBuf.get(), b.leakDet.get(),
                      b.metCol.get(), b.metEng.get(), b.threat.get()};
    sendBody(res, prom::Render(src), telemetry::Exposition::kContentType);
  });

  const std::string& addr = s.cfg->Web.Addr;
  logging::Infof("web server enabled at http://%s", addr);

  std::string host;
  int port = 0;
  if (!splitHostPort(addr, host, port)) {
    std::string err = base::sprintf("web server: bad listen address %s", base::quote(addr));
    logging::Errorf("%s", err);
    return Status::Fail(err);
  }
  errno = 0;
  int bound =
      port == 0 ? s.http.bind_to_any_port(host) : (s.http.bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    int e = errno;
    std::string err = base::sprintf("web server: listen on %s failed: %s", addr,
                                    std::string(e != 0 ? std::strerror(e) : "cannot bind"));
    logging::Errorf("%s", err);
    return Status::Fail(err);
  }
  s.port = bound;
  s.thread = std::thread([p, addr] {
    if (!p->http.listen_after_bind() && p->port.load() >= 0)
      logging::Errorf("web server on %s stopped", addr);
    p->done = true;
  });
  return Status::Ok();
}

void Server::Stop() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  if (!s.thread.joinable()) return;
  s.port = -1;
  // stop() only works once the listen loop runs; wait for it to start or end.
  while (!s.done) {
    if (s.http.is_running()) {
      s.http.stop();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  s.thread.join();
}

std::unique_ptr<Server> NewServer(std::shared_ptr<const config::Config> cfg,
                                  Subsystems subsystems) {
  return std::make_unique<Server>(std::move(cfg), std::move(subsystems));
}

}  // namespace vesk::web
