#pragma once

// Internal to the web area: the server state shared by the handler files.

#include <httplib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/config.h"
#include "web/server.h"

namespace vesk::web {

struct Server::Impl {
  std::shared_ptr<const config::Config> cfg;
  Subsystems subs;
  ServerOptions options;
  std::string incidentsDir;

  httplib::Server http;
  std::mutex mu;  // guards started, thread and port against concurrent Start/Stop
  bool started = false;
  std::thread thread;
  std::atomic<int> port{-1};
  std::atomic<bool> done{false};  // the listen loop has returned

  // The authentication filter; Handled (with the 401 written) or Unhandled.
  httplib::Server::HandlerResponse basicAuthFilter(const httplib::Request& req,
                                                   httplib::Response& res) const;

  void handleIndex(const httplib::Request& req, httplib::Response& res) const;
  void handleAsset(const httplib::Request& req, httplib::Response& res) const;

  void handleIncidents(const httplib::Request& req, httplib::Response& res) const;
  void handleIncidentDetail(const httplib::Request& req, httplib::Response& res) const;
  void handleIncidentFile(const httplib::Request& req, httplib::Response& res) const;
  void handleReports(const httplib::Request& req, httplib::Response& res) const;
  void handleReport(const httplib::Request& req, httplib::Response& res) const;
  void handleReportNow(const httplib::Request& req, httplib::Response& res) const;

  void handleMetricsLive(const httplib::Request& req, httplib::Response& res) const;
  void handleLeaks(const httplib::Request& req, httplib::Response& res) const;
  void handleMetricsSystem(const httplib::Request& req, httplib::Response& res) const;
  void handleMetricsHistory(const httplib::Request& req, httplib::Response& res) const;
  void handleMetricsAlerts(const httplib::Request& req, httplib::Response& res) const;
  void handleThreats(const httplib::Request& req, httplib::Response& res) const;
  void handleThreatDB(const httplib::Request& req, httplib::Response& res) const;
};

// 200 with Content-Type "application/json; charset=utf-8" and the encoded value;
// an encoding error becomes a 500 whose body is the error text.
void writeJSON(httplib::Response& res, const Result<std::string>& encoded);
// 200 with the body and content type ("" for the library's default). Sent with a
// fixed length, which this library never compresses: its brotli runs at the
// highest quality and would take minutes of CPU for a file of a few MiB.
void sendBody(httplib::Response& res, std::string body, const std::string& contentType);
// A status without a body (400, 404, 500, 503).
void writeStatus(httplib::Response& res, int status);
// The first value of a query parameter, "" when absent.
std::string queryValue(const httplib::Request& req, const char* key);
// The encoder's error for a number JSON cannot carry; nothing for a finite one.
std::optional<std::string> unsupportedNumber(double v);

}  // namespace vesk::web
