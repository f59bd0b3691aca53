#pragma once

// Internal to the web area: the server state shared by the handler files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "config/config.h"
#include "web/http.h"
#include "web/server.h"
#include "web/throttle.h"

struct MHD_Daemon;

namespace vesk::web {

struct Server::Impl {
  std::shared_ptr<const config::Config> cfg;
  Subsystems subs;
  ServerOptions options;
  std::string incidentsDir;

  bool tls = false;        // web.tls: the files read at Start
  std::string tlsCertPem;  // kept for the library while it runs
  std::string tlsKeyPem;
  mutable LoginThrottle logins;
  // Reads web.tls.cert and web.tls.key when set; the error names the file.
  Status loadTLS();

  MHD_Daemon* daemon = nullptr;
  std::mutex mu;  // guards started and daemon against concurrent Start/Stop
  bool started = false;
  std::atomic<int> port{-1};

  // One accepted connection. The watchdog ends a connection whose request has
  // not arrived whole (head and body) within options.requestDeadlineSec, whose
  // answer has not been taken within options.answerDeadlineSec, and any past
  // options.connectionDeadlineSec (see watch).
  struct Conn {
    enum class Phase { Reading, Handling, Writing };
    int fd = -1;
    std::string peer;  // peerKey
    std::chrono::steady_clock::time_point accepted;
    std::chrono::steady_clock::time_point since;  // start of the current phase
    Phase phase = Phase::Reading;
    int answered = 0;
    bool overLimit = false;  // beyond its peer's share: being closed
  };
  std::mutex connMu;  // guards conns, every Conn in it, peerConns and stopWatchdog
  std::unordered_set<Conn*> conns;
  std::unordered_map<std::string, int> peerConns;  // open connections by peer
  std::condition_variable watchdogWake;
  bool stopWatchdog = false;
  std::thread watchdog;
  void watch();

  // Host, Origin and credentials of a request whose head has arrived; the early
  // answer (403, 401) when it must go no further.
  bool admit(const Request& req, Response& res) const;
  // Routes a complete request.
  void dispatch(const Request& req, Response& res) const;

  // The authentication filter; true when the request may go on, else the 401
  // (or the throttle's 429) is written.
  bool basicAuthFilter(const Request& req, Response& res) const;

  void handleIndex(const Request& req, Response& res) const;
  void handleAsset(const Request& req, Response& res) const;

  void handleIncidents(const Request& req, Response& res) const;
  void handleIncidentDetail(const Request& req, Response& res) const;
  void handleIncidentFile(const Request& req, Response& res) const;
  void handleReports(const Request& req, Response& res) const;
  void handleReport(const Request& req, Response& res) const;
  void handleReportNow(const Request& req, Response& res) const;

  void handleMetricsLive(const Request& req, Response& res) const;
  void handleLeaks(const Request& req, Response& res) const;
  void handleMetricsSystem(const Request& req, Response& res) const;
  void handleMetricsHistory(const Request& req, Response& res) const;
  void handleMetricsAlerts(const Request& req, Response& res) const;
  void handleThreats(const Request& req, Response& res) const;
  void handleThreatDB(const Request& req, Response& res) const;
  void handleStatus(const Request& req, Response& res) const;
  void handleNotifications(const Request& req, Response& res) const;
};

// 200 with Content-Type "application/json; charset=utf-8" and the encoded value;
// an encoding error becomes a 500 whose body is the error text.
void writeJSON(Response& res, const Result<std::string>& encoded);
// 200 with the body and content type ("" for none).
void sendBody(Response& res, std::string body, const std::string& contentType);
// A status without a body (400, 404, 500, 503).
void writeStatus(Response& res, int status);
// The status with a plain-text explanation as its body.
void writeExplained(Response& res, int status, std::string text);
// <dir>/<sub>/<name> (sub and name single components, checked by the caller),
// opened without following a link at either level, as a regular file of at most
// maxBytes: the file, or the answer's status (404 when missing or not a regular
// file, 413 when too large).
struct OpenedFile {
  std::shared_ptr<const FileBody> file;
  int status = 0;
};
OpenedFile openBelow(const std::string& dir, const std::string& sub, const std::string& name,
                     uint64_t maxBytes);
// The first value of a query parameter, "" when absent.
std::string queryValue(const Request& req, const char* key);
// The encoder's error for a number JSON cannot carry; nothing for a finite one.
std::optional<std::string> unsupportedNumber(double v);

}  // namespace vesk::web
