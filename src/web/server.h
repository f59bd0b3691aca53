#pragma once

// The web console: an HTTP server with optional Basic authentication that serves
// a JSON API over the incidents, the reports and the live state of the other
// subsystems, and the console page compiled into the binary.

#include <memory>
#include <string>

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
};

// Server settings that the configuration leaves to the program.
struct ServerOptions {
  int threads = 8;              // request workers
  int readTimeoutSec = 5;       // a client that sends nothing for this long is dropped
  int writeTimeoutSec = 5;      // a client that reads nothing for this long is dropped
  int keepAliveTimeoutSec = 2;  // an idle kept-alive connection holds a worker this long
  int keepAliveMaxCount = 20;   // requests per connection
  size_t maxBodyBytes = 65536;  // larger request bodies get 413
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

  // Installs the authentication filter and the routes, logs
  // "web server enabled at http://<web.addr>", binds web.addr and serves on a
  // background thread; returns at once. A bad address or a failed bind is logged
  // and returned as the error; the rest of the daemon is not affected. Only the
  // first call does anything.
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

}  // namespace vesk::web
