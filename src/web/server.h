#pragma once

// The web console: an HTTP server with optional Basic authentication that serves
// a JSON API over the incidents, the reports and the live state of the other
// subsystems, and the console page compiled into the binary. Requests are served
// on the server's own threads (libmicrohttpd); every request is bounded in size
// and time and checked for Host and Origin before any handler runs.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "config/config.h"

namespace vesk::samples {
class StatsStore;
class SysBuffer;
}  // namespace vesk::samples
namespace vesk::reporter {
class Reporter;
}
namespace vesk::leak {
class Detector;
}
namespace vesk::metrics {
class Collector;
class Engine;
}  // namespace vesk::metrics
namespace vesk::threat {
class Scanner;
}
namespace vesk::notifier {
class DeliveryLog;
}

namespace vesk::web {

// What the console reads. The stores are present in the daemon; every other
// member is null when its subsystem is disabled, and the handlers then give
// fixed empty answers. A null store is treated like an empty one.
struct Subsystems {
  std::shared_ptr<samples::StatsStore> stats;
  std::shared_ptr<samples::SysBuffer> sysBuf;
  std::shared_ptr<reporter::Reporter> rep;     // report.enabled
  std::shared_ptr<leak::Detector> leakDet;     // leak.enabled
  std::shared_ptr<metrics::Collector> metCol;  // metrics.enabled
  std::shared_ptr<metrics::Engine> metEng;     // metrics.enabled
  std::shared_ptr<threat::Scanner> threat;     // threat.enabled
  // The dispatcher's delivery log (GET /api/notifications).
  std::shared_ptr<const notifier::DeliveryLog> deliveries;
};

// Server settings that the configuration leaves to the program. Every bound
// holds before authentication, so no client can grow the daemon past them.
struct ServerOptions {
  int threads = 4;                   // event threads; handlers run on them
  int readTimeoutSec = 5;            // a connection silent this long is dropped
  int requestDeadlineSec = 10;       // a request head and body must arrive within this
  int answerDeadlineSec = 60;        // an answer must be taken whole within this
  int connectionDeadlineSec = 120;   // a connection ends this long after its accept
  int keepAliveMaxCount = 20;        // requests per connection
  int maxConnections = 128;          // in all
  int maxConnectionsPerPeer = 32;    // from one peer (peerKey: all loopback of a user is one)
  size_t maxHeadBytes = 32768;       // request line and header lines together
  size_t maxHeaderLineBytes = 8192;  // one header value
  size_t maxHeaderCount = 100;       // header lines
  size_t maxBodyBytes = 65536;       // larger request bodies (chunked too) get 413
  size_t maxAnswerBytes = 16 << 20;  // an answer built in memory; larger ones become 500
  uint64_t maxFileBytes = 64 << 20;  // an evidence file or report sent; larger ones get 413
};

class Server {
 public:
  // Everything is fixed here; nothing changes after Start. The subsystems are
  // shared so that they outlive every request.
  Server(std::shared_ptr<const config::Config> cfg, Subsystems subsystems,
         ServerOptions options = {});
  // Stops the listener and waits for its thread (the daemon never needs this;
  // the listener normally ends with the process).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "web server enabled at http://<web.addr>" (https with web.tls), binds
  // web.addr (both address families when its host part is empty) and serves on
  // background threads; returns at once. A bad address, a failed bind and TLS
  // files that cannot be used are logged and returned as the error; the rest of
  // the daemon is not affected. Only the first call does anything.
  Status Start();
  // Ends the listener and waits for it. Idempotent.
  void Stop();
  // The bound port after a successful Start (useful with port 0), else -1.
  int Port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Server> NewServer(std::shared_ptr<const config::Config> cfg, Subsystems subsystems);

// Splits "host:port" ("[v6]:port" and ":port" for every interface accepted).
// False for a missing or non-numeric port, or one above 65535.
bool splitHostPort(const std::string& addr, std::string& host, int& port);

// True when a Host header value names this console: the host of web.addr, any
// address literal when web.addr listens on every interface, "localhost", a
// loopback address, or an entry of web.allowed_hosts (port ignored, case-insensitive).
bool hostAllowed(std::string_view hostHeader, const config::Web& web);

// True when an Origin header value is the console's own origin for that Host
// header value (scheme + "://" + host).
bool sameOrigin(std::string_view origin, std::string_view hostHeader,
                std::string_view scheme = "http");

// What a client without credentials may read from a console without
// authentication: the page, its files and the machine-level overview
// (GET/HEAD of /api/status and the system metrics). Evidence, incidents, reports,
// threat findings, leak trends, the delivery log and /metrics are not.
bool openWithoutAuth(std::string_view method, std::string_view path);

}  // namespace vesk::web
