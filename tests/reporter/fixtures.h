#pragma once

// Shared helpers of the reporter tests: a configuration builder, a scripted
// clock and local-time construction (tests run in the fixed zone CST-8).

#include <stdlib.h>

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "config/config.h"

namespace vesk::reporter::testing {

inline void useFixedZone() {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
}

// Epoch seconds of a local time in the fixed zone.
inline std::time_t local(int y, int mo, int d, int h, int mi, int s = 0) {
  useFixedZone();
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = 0;
  return std::mktime(&tm);
}

inline config::Service service(const std::string& name, const std::string& pattern,
                               std::vector<config::AccessLog> logs = {}) {
  config::Service s;
  s.Name = name;
  s.Match = "comm";
  s.Pattern = pattern;
  s.AccessLogs = std::move(logs);
  return s;
}

inline std::shared_ptr<const config::Config> makeConfig(const std::string& dir,
                                                        std::vector<config::Service> services) {
  config::Config c;
  c.Paths.LogDir = dir;
  c.Services = std::move(services);
  c.Report.Enabled = true;
  c.Series.Enabled = true;
  config::ApplyDefaults(c);
  c.Report.OutputDir = dir + "/reports";
  c.Series.OutputDir = dir + "/series";
  return std::make_shared<const config::Config>(std::move(c));
}

// A clock that only moves when waited on. Each wait advances it by the asked
// time (recorded in waits) and then runs onWait with the new time.
struct FakeClock {
  double t = 0;
  std::vector<double> waits;
  std::function<void(double)> onWait;

  base::Clock clock() {
    base::Clock c;
    c.wall = [this] { return t; };
    c.mono = [this] { return t; };
    c.wait = [this](const base::StopSignal& stop, double seconds) {
      if (stop.Stopped()) return true;
      waits.push_back(seconds);
      t += seconds;
      if (onWait) onWait(t);
      return stop.Stopped();
    };
    return c;
  }
};

// One combined-format line with a request time in seconds.
inline std::string nginxLine(const std::string& method, const std::string& path, int status,
                             const std::string& seconds = "0.010") {
  std::string l = "127.0.0.1 - - [06/May/2024:10:21:00 +0800] \"" + method + " " + path +
                  " HTTP/1.1\" " + std::to_string(status) + " 2 \"-\" \"curl/7.88\"";
  if (!seconds.empty()) l += " " + seconds;
  return l + "\n";
}

}  // namespace vesk::reporter::testing
