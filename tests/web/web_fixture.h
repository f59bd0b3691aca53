#pragma once

// A real console server on 127.0.0.1 (a free port) over a temporary log
// directory, with whatever subsystems a test hands it. Authentication is on
// (kUser/kPassword) and Running's requests carry it, unless a test turns it off.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto.h"
#include "config/config.h"
#include "support/temp_dir.h"
#include "web/http_client.h"
#include "web/server.h"

namespace vesk::webtest {

inline constexpr const char* kUser = "admin";
inline constexpr const char* kPassword = "s3cret";

// "Authorization: Basic <user:password>\r\n".
inline std::string basicAuth(const std::string& userPass) {
  return "Authorization: Basic " + base::base64(userPass) + "\r\n";
}

// A configuration with the console on 127.0.0.1:0, the log directory given and
// authentication on.
inline std::shared_ptr<config::Config> makeConfig(const std::string& logDir) {
  auto cfg = std::make_shared<config::Config>();
  config::ApplyDefaults(*cfg);
  cfg->Paths.LogDir = logDir;
  cfg->Report.OutputDir = logDir + "/reports";
  cfg->Web.Enabled = true;
  cfg->Web.Addr = "127.0.0.1:0";
  cfg->Web.Auth = {true, kUser, kPassword};
  return cfg;
}

struct Running {
  std::unique_ptr<web::Server> server;
  int port = -1;
  std::string auth;  // the credentials header line of get and post; "" without auth

  Response get(const std::string& target, const std::string& headers = "") const {
    return webtest::get(port, target, auth + headers);
  }
  Response post(const std::string& target, const std::string& headers = "") const {
    return webtest::request(port, "POST", target, auth + headers + "Content-Length: 0\r\n");
  }
};

inline Running start(std::shared_ptr<const config::Config> cfg, web::Subsystems subs = {},
                     web::ServerOptions options = {}) {
  Running r;
  if (cfg->Web.Auth.Enabled)
    r.auth = basicAuth(cfg->Web.Auth.Username + ":" + cfg->Web.Auth.Password);
  r.server = std::make_unique<web::Server>(std::move(cfg), std::move(subs), options);
  auto err = r.server->Start();
  EXPECT_TRUE(err.ok()) << (err.ok() ? "" : err.error());
  r.port = r.server->Port();
  EXPECT_GT(r.port, 0);

  return r;
}

}  // namespace vesk::webtest
