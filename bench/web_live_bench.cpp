// The console's live-data answer with 10 services of 900 samples each (plus 900
// system samples): the handler alone, and whole requests over loopback.

#include <benchmark/benchmark.h>

#include <random>

#include "samples/stores.h"
#include "web/impl.h"
#include "web/server.h"

namespace {

using namespace vesk;

struct Live {
  std::shared_ptr<config::Config> cfg = std::make_shared<config::Config>();
  web::Subsystems subs;

  Live() {
    config::ApplyDefaults(*cfg);
    cfg->Web.Addr = "127.0.0.1:0";
    for (int s = 0; s < 10; s++)
      cfg->Services.push_back({"svc" + std::to_string(s), "comm", "proc" + std::to_string(s), {}});
    subs.stats = samples::NewStatsStore(cfg);
    subs.sysBuf = samples::NewSysBuffer();
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> pct(0, 100);
    double t0 = 1714557300;
    for (int i = 0; i < 900; i++) {
      subs.sysBuf->Append(t0 + i + pct(rng) / 1000, pct(rng), pct(rng));
      for (int s = 0; s < 10; s++) {
        std::string comm = "proc" + std::to_string(s);
        subs.stats->Record(comm, comm, pct(rng), pct(rng), t0 + i + pct(rng) / 1000);
      }
    }
  }
};

void BM_LiveHandler(benchmark::State& state) {
  Live live;
  web::Server::Impl impl;
  impl.cfg = live.cfg;
  impl.subs = live.subs;
  httplib::Request req;
  size_t bytes = 0;
  for (auto _ : state) {
    httplib::Response res;
    impl.handleMetricsLive(req, res);
    bytes = res.body.size();
    benchmark::DoNotOptimize(res.body.data());
  }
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
  httplib::Client client("127.0.0.1", server.Port());
  client.set_keep_alive(true);
  for (auto _ : state) {
    auto res = client.Get("/api/metrics/live");
    if (!res || res->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(res->body.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LiveRequest)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
