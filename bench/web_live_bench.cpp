// The console's live-data answer with 10 services of 900 samples each (plus 900
// system samples): the handler alone, and whole requests over loopback.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "samples/stores.h"
#include "web/impl.h"
#include "web/server.h"

namespace {

using namespace vesk;

// Live is the fixture both benchmarks share. It holds a default config with 10 services and stores
// filled over 900 one-second rounds.
struct Live {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  web::Subsystems subs;

  Live() {
    config::ApplyDefaults(*cfg);
    // Port 0 lets the kernel choose a free loopback port. BM_LiveRequest reads it back through
    // server.Port().
    cfg->Web.Addr = "127.0.0.1:0";
    for (int s = 0; s < 10; s++)
      cfg->Services.push_back({"svc" + std::to_string(s), "comm", "proc" + std::to_string(s), {}});
    subs.stats = samples::NewStatsStore(cfg);
    subs.sysBuf = samples::NewSysBuffer();
    // The fixed seed 7 fills the stores with the same values on every run, so answer sizes and
    // timings compare across runs.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pct(0, 100);
    double t0 = 1714557300;
    // Round i is stamped t0 + i plus a jitter of pct/1000, which lies in [0, 0.1). The 900 rounds
    // therefore span 900 seconds without reordering.
    for (int i = 0; i < 900; i++) {
      subs.sysBuf->Append(t0 + i + pct(rng) / 1000, pct(rng), pct(rng));
      for (int s = 0; s < 10; s++) {
        std::string comm = "proc" + std::to_string(s);
        // Each of the 10 process names is recorded once per round.
        subs.stats->Record(comm, comm, pct(rng), pct(rng), t0 + i + pct(rng) / 1000);
      }
    }
  }
};

void BM_LiveHandler(benchmark::State& state) {
  Live live;
  // The handler is driven directly, with no socket or HTTP parsing, using the fixture's config and
  // subsystems.
  web::Server::Impl impl;
  impl.cfg = live.cfg;
  impl.subs = live.subs;
  web::Request req;
  size_t bytes = 0;
  for (auto _ : state) {
    // A fresh Response each iteration keeps bodies from piling up between calls.
    web::Response res;
    impl.handleMetricsLive(req, res);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
  // Reports the size of the last answer.
  state.counters["answer_bytes"] = double(bytes);
}
BENCHMARK(BM_LiveHandler)->Unit(benchmark::kMillisecond);

void BM_LiveRequest(benchmark::State& state) {
  Live live;
  web::Server server(live.cfg, live.subs);
  if (!server.Start().ok()) {
    state.SkipWithError("cannot listen on loopback");
    return;
  }
  // Kept-alive requests over one connection, reopened when the server closes it.
  int fd = -1;
  std::string buf;
  const std::string request = "GET /api/metrics/live HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (auto _ : state) {
    // fd is negative on the first iteration and after the server asked to close, so a new
    // connection is opened.
    if (fd < 0) {
      fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(uint16_t(server.Port()));
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        state.SkipWithError("cannot connect");
        break;
      }
      buf.clear();
    }
    // MSG_NOSIGNAL turns a send on a peer-closed socket into an error instead of SIGPIPE. A
    // partial send counts as failure.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
      state.SkipWithError("send failed");
      break;
    }
    size_t headEnd = std::string::npos, need = 0;
    char chunk[65536];
    // Reads until the header end is known and the body is complete. For example, a header end at
    // 120 with Content-Length 5000 gives need = 120 + 4 + 5000 = 5124.
    while (headEnd == std::string::npos || buf.size() < need) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buf.append(chunk, size_t(n));
      if (headEnd == std::string::npos && (headEnd = buf.find("\r\n\r\n")) != std::string::npos) {
        size_t cl = buf.find("Content-Length: ");
        // The 16 is the length of "Content-Length: ". A match after headEnd belongs to the body
        // and is ignored.
        need = headEnd + 4 + (cl < headEnd ? std::strtoul(buf.c_str() + cl + 16, nullptr, 10) : 0);
      }
    }
    if (headEnd == std::string::npos || buf.compare(0, 12, "HTTP/1.1 200") != 0) {
      state.SkipWithError("request failed");
      break;
    }
    // The search is limited to the headers, so body text cannot trigger a reconnect.
    bool close = buf.find("Connection: close") < headEnd;
    benchmark::DoNotOptimize(buf.data());
    // Only this answer's bytes are dropped. Any bytes read beyond it stay in buf.
    buf.erase(0, need);
    if (close) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd >= 0) ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
// Real time is measured because most of each request passes in the server, not in this thread's
// CPU time.
BENCHMARK(BM_LiveRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
