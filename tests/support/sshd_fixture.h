#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::testing {

// An sshd owned by the test: its own host key, authorized-keys file and config,
// listening on a free port of 127.0.0.1 and 127.0.0.2, run in the foreground
// (-D -e -f). Nothing outside its temporary directory is changed: when the
// privilege-separation directory /run/sshd is missing, sshd runs in a private
// mount namespace with a tmpfs on /run. Killed and reaped on destruction.
class TestSshd {
 public:
  TestSshd();
  ~TestSshd();
  TestSshd(const TestSshd&) = delete;
  TestSshd& operator=(const TestSshd&) = delete;

  // Empty when the server runs; otherwise why it could not start (tests skip).
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  // The login name of the current user (the account the tests copy to).
  const std::string& user() const { return user_; }
  // The login user's home directory in the server's sessions: a fresh directory of
  // the fixture when it runs as root, empty otherwise (the real home is used then).
  const std::string& home() const { return home_; }
  // A private key the server accepts, and one it refuses.
  const std::string& clientKey() const { return clientKey_; }
  const std::string& strangerKey() const { return strangerKey_; }
  // Appends the public half of a private key file to the authorized keys.
  void authorize(const std::string& privateKey) const;
  // A fresh directory holding an `ssh` that runs the real ssh with "-F <config>":
  // the given port (0 = this server's), this server's host key known for both
  // loopback addresses, no agent, no default identities. Put it first on PATH.
  std::string wrapperDir(int port = 0);
  // sshd's own log (its standard error).
  std::string log() const;

 private:
  std::string start();

  TempDir dir_;
  std::string error_;
  std::string user_;
  std::string home_;
  std::string realSsh_;
  std::string clientKey_;
  std::string strangerKey_;
  int port_ = 0;
  int wrappers_ = 0;
  pid_t pid_ = -1;
};

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// A loopback TCP port nobody listens on (bound, then closed).
int closedLoopbackPort();

// A socket listening on 127.0.0.1 that never accepts: connections complete but
// nothing is ever sent, like a hung server.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Runs argv[0] through PATH (no shell) with stdin, stdout and stderr on /dev/null;
// its exit status, or -1 when it could not be run or was killed.
int runQuiet(const std::vector<std::string>& argv);

}  // namespace vesk::testing
