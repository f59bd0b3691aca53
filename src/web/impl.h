#pragma once

// Internal to the web area: the server state shared by the handler files.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "config/config.h"
#include "web/http.h"
#include "web/server.h"

struct MHD_Daemon;

namespace vesk::web {

struct Server::Impl {
  std::shared_ptr<const config::Config> cfg;
  Subsystems subs;
  ServerOptions options;
  std::string incidentsDir;

  MHD_Daemon* daemon = nullptr;
  std::mutex mu;  // guards started and daemon against concurrent Start/Stop
  bool started = false;
  std::atomic<int> port{-1};

  // One accepted connection. The watchdog ends a connection whose request has
  // not arrived whole (head and body) within options.requestDeadlineSec.
  struct Conn {
    int fd = -1;
    std::chrono::steady_clock::time_point since;  // accept, or the end of the last answer
    bool reading = true;                          // a request is still being received
    int answered = 0;
  };
  std::mutex connMu;  // guards conns and every Conn in it, and stopWatchdog
  std::unordered_set<Conn*> conns;
  std::condition_variable watchdogWake;
  bool stopWatchdog = false;
  std::thread watchdog;
  void watch();

  // Host, Origin and credentials of a request whose head has arrived; the early
  // answer (403, 401) when it must go no further.
  bool admit(const Request& req, Response& res) const;
  // Routes a complete request.
  void dispatch(const Request& req, Response& res) const;

  // The authentication filter; true when the request may go on, else the 401 is written.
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
// The first value of a query parameter, "" when absent.
std::string queryValue(const Request& req, const char* key);
// The encoder's error for a number JSON cannot carry; nothing for a finite one.
std::optional<std::string> unsupportedNumber(double v);

}  // namespace vesk::web
