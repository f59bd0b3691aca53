// The systemd unit's stop time-out against the longest capture the default
// collection settings allow, so that a stop does not kill a capture half-written.

#include <gtest/gtest.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "config/config.h"
#include "support/temp_dir.h"

namespace vesk::app {
namespace {

// The fixed parts of a capture's worst case.
constexpr int64_t kPprofRenderSec = 30;  // each `go tool pprof -svg` run
constexpr int64_t kPprofRendersPerGoSuspect = 2;
constexpr int64_t kRobotSendSec = 10;  // HTTP time-out of one robot post
constexpr int64_t kRobots = 2;
constexpr int64_t kNotifyDrainSec = 20;  // queued notifications at shutdown

int64_t stopTimeoutOf(const std::string& unit) {
  std::istringstream lines(unit);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("TimeoutStopSec=", 0) == 0) return std::stoll(line.substr(15));
  }
  return -1;
}

TEST(ServiceUnit, StopTimeOutCoversTheLongestCapture) {
  int64_t limit =
      stopTimeoutOf(testing::readAll(std::string(VESK_SOURCE_DIR) + "/deploy/vesk.service.in"));
  for (const char* path : {"", "/config/vesk.example.yaml"}) {
    SCOPED_TRACE(*path ? path : "defaults");
    auto cfg = *path ? config::Load(std::string(VESK_SOURCE_DIR) + path) : config::Parse("");
    ASSERT_TRUE(cfg.ok()) << cfg.error();
    const config::Collection& c = cfg.value().Collection;
    int64_t capture = c.TotalTimeoutSec +
                      c.MaxSuspectPids * kPprofRendersPerGoSuspect * kPprofRenderSec +
                      kRobots * kRobotSendSec + kNotifyDrainSec;
    EXPECT_GE(limit, capture);
  }
}

}  // namespace
}  // namespace vesk::app
