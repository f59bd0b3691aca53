/*
 * Fixtures for mail tests: a self-signed certificate made with the openssl command, and an SMTP
 * server run as a Python script whose state is read back through a pipe and spool files. The
 * server reports "PORT <n>" as its first stdout line, read here with a 15 s deadline, while its
 * stderr goes to server.log. Each message it accepts becomes msg-<i>.json and each session step a
 * line of events.log in the spool directory, which messages and events read on demand;
 * base64Decode turns the stored message data back into bytes.
 */
#include "support/smtp_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/fs.h"

// The environment that runTool and the SMTP server inherit unchanged.
extern char** environ;

namespace vesk::testing {

namespace {

// Runs argv with output to logFile; the exit status, -1 when it could not start.
int runTool(const std::vector<std::string>& argv, const std::string& logFile) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid;
  // posix_spawnp searches PATH for argv[0]; stdout and stderr share the truncated log file.
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  // waitpid is retried after EINTR; death by a signal reports -1, the same as a failed start.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TestCert makeTestCert(const std::string& dir, const std::vector<std::string>& extraIPs) {
  TestCert c;
  c.certFile = dir + "/cert.pem";
  c.keyFile = dir + "/key.pem";
  std::string san = "subjectAltName=DNS:localhost,IP:127.0.0.1";
  for (const auto& ip : extraIPs) san += ",IP:" + ip;
  int rc = runTool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                    "/CN=localhost", "-addext", san, "-keyout", c.keyFile, "-out", c.certFile},
                   dir + "/openssl.log");
  // The error carries the openssl log, or a fixed note when that log cannot be read.
  if (rc != 0) {
    auto log = base::readFile(dir + "/openssl.log");
    c.error = "openssl req failed: " + (log ? log.value() : std::string("cannot run openssl"));
  }
  return c;
}

// TLS options without a certificate file set error_ before anything starts; STARTTLS and implicit
// TLS share the one cert and key.
SmtpServer::SmtpServer(Options o) {
  std::string script = std::string(VESK_SOURCE_DIR) + "/tests/support/smtp_server.py";
  std::vector<std::string> argv = {"/usr/bin/python3", script,       "--host", o.host,
                                   "--spool",          spool_.path()};
  if (o.starttls || o.implicitTLS) {
    if (o.cert.certFile.empty()) {
      error_ = "TLS needs a certificate";
      return;
    }
    argv.insert(argv.end(), {"--cert", o.cert.certFile, "--key", o.cert.keyFile});
  }
  if (o.starttls) argv.push_back("--starttls");
  if (o.implicitTLS) argv.push_back("--implicit");
  if (!o.auth.empty()) argv.insert(argv.end(), {"--auth", o.auth});
  if (o.authPlainOk) argv.push_back("--auth-plain-ok");
  if (o.requireAuth) argv.push_back("--require-auth");
  if (!o.authOnly.empty()) argv.insert(argv.end(), {"--auth-only", o.authOnly});

  int out[2];
  // The pipe carries the server's stdout so the port line can be read; O_CLOEXEC keeps both ends
  // out of the child, and the dup2 onto fd 1 gives the child a copy without that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::string errLog = spool_.file("server.log");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, errLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // posix_spawn without PATH lookup, since the interpreter path is absolute.
  int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  // The parent closes its write end first, so a read returns EOF if the server exits without
  // printing.
  if (rc != 0) {
    ::close(out[0]);
    pid_ = -1;
    error_ = "cannot start /usr/bin/python3";
    return;
  }
  std::string line;
  // Reads until a newline, the 15 s deadline, EOF or a failed or timed-out poll; the poll timeout
  // is recomputed from the remaining time on each round.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Only a line starting with "PORT " counts; anything else puts server.log (the server's stderr)
  // into the error.
  if (line.rfind("PORT ", 0) == 0) {
    port_ = std::stoi(line.substr(5));
  } else {
    auto log = base::readFile(errLog);
    error_ = "smtp server did not start: " + (log ? log.value() : std::string());
  }
}

// SIGTERM followed by a blocking reap that retries after EINTR; pid_ is -1, and nothing is
// signalled, when the server never started.
SmtpServer::~SmtpServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// Reads msg-1.json, msg-2.json and so on until the first missing or unparsable file, so only a run
// numbered from 1 without gaps is returned; data is stored base64-encoded and decoded here, and
// login is set only when it is a JSON string.
std::vector<SmtpServer::Message> SmtpServer::messages() const {
  std::vector<Message> out;
  for (int i = 1;; i++) {
    auto text = base::readFile(spool_.file("msg-" + std::to_string(i) + ".json"));
    if (!text) break;
    auto j = nlohmann::json::parse(text.value(), nullptr, false);
    if (j.is_discarded()) break;
    Message m;
    m.mailFrom = j.value("mail_from", "");
    for (const auto& r : j["rcpt_tos"]) m.rcptTos.push_back(r.get<std::string>());
    m.data = base64Decode(j.value("data", ""));
    m.tls = j.value("tls", false);
    if (j["login"].is_string()) m.login = j["login"].get<std::string>();
    out.push_back(std::move(m));
  }
  return out;
}

// Splits events.log on newlines; a trailing newline adds no empty entry and a missing file gives
// an empty list.
std::vector<std::string> SmtpServer::events() const {
  std::vector<std::string> out;
  auto text = base::readFile(spool_.file("events.log"));
  if (!text) return out;
  size_t at = 0;
  const std::string& t = text.value();
  while (at < t.size()) {
    size_t e = t.find('\n', at);
    if (e == std::string::npos) e = t.size();
    out.push_back(t.substr(at, e - at));
    at = e + 1;
  }
  return out;
}

// Collects 6 bits per valid character and emits a byte whenever 8 are available; '=' and
// whitespace are skipped like any invalid character. E.g. "TWE=": T=19 and W=22 give 12 bits, so
// byte 0x4D 'M' with 4 left; E=4 brings 10, so 0x61 'a', and the last 2 bits are dropped.
std::string base64Decode(const std::string& text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int acc = 0, bits = 0;
  for (char c : text) {
    int v = value(c);
    if (v < 0) continue;
    // The 24-bit mask keeps acc from overflowing; only the newest bits+8 bits are ever read out.
    acc = ((acc << 6) | v) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace vesk::testing
