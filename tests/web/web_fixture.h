#pragma once

// A real console server on 127.0.0.1 (a free port) over a temporary log
// directory, with whatever subsystems a test hands it.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "config/config.h"
#include "support/temp_dir.h"
#include "web/http_client.h"
#include "web/server.h"

namespace vesk::webtest {

// A configuration with the console on 127.0.0.1:0 and the log directory given.
inline std::shared_ptr<config::Config> makeConfig(const std::string& logDir) {
  auto cfg = std::make_shared<config::Config>();
  config::ApplyDefaults(*cfg);
  cfg->Paths.LogDir = logDir;
  cfg->Report.OutputDir = logDir + "/reports";
  cfg->Web.Enabled = true;
  cfg->Web.Addr = "127.0.0.1:0";
  return cfg;
}

struct Running {
  std::unique_ptr<web::Server> server;
  int port = -1;

  Response get(const std::string& target, const std::string& headers = "") const {
    return webtest::get(port, target, headers);
  }
  Response post(const std::string& target, const std::string& headers = "") const {
    return webtest::request(port, "POST", target, headers + "Content-Length: 0\r\n");
  }
};

inline Running start(std::shared_ptr<const config::Config> cfg, web::Subsystems subs = {},
                     web::ServerOptions options = {}) {
  Running r;
  r.server = std::make_unique<web::Server>(std::move(cfg), std::move(subs), options);
  auto err = r.server->Start();
  EXPECT_TRUE(err.ok()) << (err.ok() ? "" : err.error());
  r.port = r.server->Port();
  EXPECT_GT(r.port, 0);
  return r;
}

}  // namespace vesk::webtest
