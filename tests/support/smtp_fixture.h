#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::testing {

// A self-signed certificate (also its own CA) for localhost, 127.0.0.1 and the extra
// IP addresses, made with the openssl command in dir. error is set on failure.
struct TestCert {
  std::string certFile;
  std::string keyFile;
  std::string error;
};
TestCert makeTestCert(const std::string& dir, const std::vector<std::string>& extraIPs = {});

// A real SMTP server (aiosmtpd under /usr/bin/python3) on a loopback address and a
// free port, for the lifetime of the object. Check ok() and skip with error() when
// the machine lacks the pieces.
class SmtpServer {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    bool starttls = false;     // offer STARTTLS (needs cert)
    bool implicitTLS = false;  // TLS from the first byte (needs cert)
    std::string auth;          // "user:password" accepted by AUTH; empty = no AUTH
    bool authPlainOk = false;  // offer AUTH on an unencrypted connection too
    bool requireAuth = false;  // refuse MAIL before AUTH
    std::string authOnly;      // offer only this mechanism ("LOGIN"); empty = LOGIN and PLAIN
    TestCert cert;
  };
  struct Message {
    std::string mailFrom;
    std::vector<std::string> rcptTos;
    std::string data;  // the DATA bytes as received
    bool tls = false;
    std::string login;  // the authenticated user, "" when none
  };

  explicit SmtpServer(Options options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::vector<Message> messages() const;
  // Session events in order: "EHLO <name> tls=<b>", "AUTH <mechanism> tls=<b> login=<u> ok=<b>",
  // "MAIL <addr> tls=<b> auth=<b>".
  std::vector<std::string> events() const;

 private:
  TempDir spool_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
};

// RFC 4648 Base64 decoding; invalid characters are skipped.
std::string base64Decode(const std::string& text);

}  // namespace vesk::testing
