// Requests on the server's threads while the sampling side keeps writing.

#include <atomic>
#include <thread>
#include <vector>

#include "leak/detector.h"
#include "samples/stores.h"
#include "web/web_fixture.h"

namespace vesk::web {
namespace {

// A writer thread appends to all three stores nonstop while three clients make 20 requests each;
// all 60 must return 200.
TEST(ServerConcurrency, RequestsRunBesideWritersAndStopJoinsCleanly) {
  testing::TempDir log;
  log.write("incidents/20240501-101500-system_cpu/meta.jsonl", R"({"kind":"system_cpu"})");
  auto cfg = webtest::makeConfig(log.path());
  cfg->Services = {{"api", "cmdline", "api-server", {}}};
  Subsystems subs;
  subs.stats = samples::NewStatsStore(cfg);
  subs.sysBuf = samples::NewSysBuffer();
  subs.leakDet = std::make_shared<leak::Detector>(cfg, nullptr);
  auto r = webtest::start(cfg, subs);

  std::atomic<bool> stop{false};
  // The writer runs until the clients have finished, so every request overlaps writes.
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      subs.sysBuf->Append(i, 1, 2);
      subs.stats->Record("api-server", "api-server", 1, 2, i);
      subs.leakDet->Observe("api-server", "api-server", 1, 2 + i * 0.01, i);
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (const char* path : {"/api/metrics/live", "/api/leaks", "/api/incidents"}) {
    // path is captured by value, because the loop variable ends with each iteration.
    clients.emplace_back([&, path] {
      for (int i = 0; i < 20; i++)
        if (r.get(path).status == 200) ok++;
    });
  }
  for (auto& c : clients) c.join();
  stop = true;
  writer.join();
  EXPECT_EQ(ok.load(), 60);
  // Stop is called after all clients have finished and the writer has been joined.
  r.server->Stop();
}

TEST(ServerConcurrency, StopRightAfterStartDoesNotHang) {
  testing::TempDir log;
  for (int i = 0; i < 5; i++) {
    // Start and Stop with no request in between, five times over on the same log folder.
    Server s(webtest::makeConfig(log.path()), {});
    ASSERT_TRUE(s.Start().ok());
    s.Stop();
  }
}

}  // namespace
}  // namespace vesk::web
