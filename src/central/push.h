#pragma once

// The copy of an incident directory to the aggregate tree
// <central_path>/<source host>/<YYYY-MM-DD>/<incident>/, either on a central host
// with ssh and rsync or, when the central host is this host, by a local file copy.
// Everything here is synchronous and runs on the caller's thread.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/runner.h"
#include "config/config.h"

namespace vesk::central {

// Runs ssh or rsync: code 0 (exit 0), the exit status, -1 (time-out, text
// "timeout"; or ended by a signal, with its output) or -2 (not started, text the
// start error).
command::RunResult runCmd(command::Millis timeout, const std::string& program,
                          const command::Args& args);

using SleepFn = std::function<void(std::chrono::seconds)>;
void realSleep(std::chrono::seconds d);

// Seams of the remote copy. The defaults are the production values.
struct PushOptions {
  SleepFn sleep = realSleep;           // the back-off after a failed attempt
  std::function<std::time_t()> clock;  // the date of the copy; null = time()
  command::Millis mkdirTimeout = command::Millis(20000);
  command::Millis rsyncTimeout = command::Millis(120000);
};

// Copies dir to user@host:path/<this host>/<today>/<base name of dir>/ with up to
// `attempts` tries; each try is a remote `mkdir -p` over ssh, then rsync, both with
// "--" before their operands. After each
// failed try (the last included) it sleeps 2^i seconds. Returns (true, "ok") or
// (false, the last reason); attempts <= 0 gives (false, "") without running anything.
Reply PushIncident(const std::string& dir, const std::string& host, const std::string& user,
                   const std::string& path, int64_t attempts, const std::string& key,
                   const PushOptions& options = {});

// The pieces of the remote copy's command lines (exposed for tests).
command::Args sshOptions(const std::string& key);  // -o BatchMode=yes [-i key]
std::string remoteShell(const std::string& key);   // rsync's -e text
// "mkdir -p <path>/<source host>/<date>/", the path quoted for the remote shell;
// a leading "~/" stays unquoted so that the remote shell expands it to the home.
std::string remoteMkdir(const std::string& path, const std::string& sourceHost,
                        const std::string& date);
// "user@host:path/<source host>/<date>/<incident>/"
std::string destination(const std::string& user, const std::string& host, const std::string& path,
                        const std::string& sourceHost, const std::string& date,
                        const std::string& incident);
// s as one word of a POSIX shell: unchanged when it holds only characters that no
// shell treats specially, otherwise in single quotes.
std::string shellQuote(std::string_view s);
// The last element of a path, trailing slashes ignored ("" gives ".").
std::string baseName(std::string_view path);

// Local copy: removes destination, then copies the source tree into it
// (directories 0700, files 0600, whatever the umask; a link, at either end, is not
// followed but fails the copy). The first error stops the copy and is returned;
// what was copied so far stays.
Status copyTree(const std::string& source, const std::string& destination);
// Copies one file's bytes, creating the destination's parent directories.
Status copyFile(const std::string& source, const std::string& destination);

// The last step of every incident. Holds a copy of the aggregate settings and the
// host name the daemon read at start. Stateless otherwise; not shared between threads.
class Aggregator {
 public:
  Aggregator(config::Aggregate settings, std::string hostname, PushOptions options = {});

  // Copies the incident directory to the aggregate tree and logs the outcome;
  // does nothing (and logs nothing) when disabled or without a central host.
  void aggregatePush(const std::string& dir) const;

 private:
  config::Aggregate settings_;
  std::string hostname_;
  PushOptions options_;
};

}  // namespace vesk::central
