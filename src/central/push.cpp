#include "central/push.h"

#include <algorithm>
#include <thread>

#include "base/fs.h"
#include "base/host.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "logging/logging.h"

namespace vesk::central {

namespace {

// Joins path elements with single slashes, leaving out empty ones.
std::string joinAll(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) {
    if (p.empty()) continue;
    out = out.empty() ? std::string(p) : base::joinPath(out, p);
  }
  return out;
}

std::string localDate(const PushOptions& o) {
  return base::dateText(o.clock ? o.clock() : std::time(nullptr));
}

// A base name that names a directory of its own; "." or "/" would make the copy
// land in (and the local copy first wipe) the date directory itself.
Status checkIncidentName(const std::string& dir, const std::string& name) {
  if (name == "." || name == ".." || name == "/") {
    return Status::Fail("invalid incident directory " + base::quote(dir));
  }
  return Status::Ok();
}

// rsync splits its -e text on spaces and honours single and double quotes (a
// doubled quote inside quotes is a literal one); backslashes are not special.
std::string rsyncWord(const std::string& s) {
  if (s.find_first_of(" '\"") == std::string::npos) return s;
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

}  // namespace

command::RunResult runCmd(command::Millis timeout, const std::string& program,
                          const command::Args& args) {
  command::CmdResult r = command::runCore(timeout, program, args);
  if (r.timedOut) return {-1, "timeout"};
  if (!r.error.empty()) return {-2, r.error};
  return {r.code, std::move(r.output)};
}

void realSleep(std::chrono::seconds d) { std::this_thread::sleep_for(d); }

std::string shellQuote(std::string_view s) {
  static constexpr std::string_view safe =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-";
  if (!s.empty() && s.find_first_not_of(safe) == std::string_view::npos) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  auto slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

command::Args sshOptions(const std::string& key) {
  command::Args a{"-o", "BatchMode=yes"};
  if (!key.empty()) {
    a.push_back("-i");
    a.push_back(key);
  }
  return a;
}

std::string remoteShell(const std::string& key) {
  std::string s = "ssh -o BatchMode=yes";
  if (!key.empty()) s += " -i " + rsyncWord(key);
  return s;
}

std::string remoteMkdir(const std::string& path, const std::string& sourceHost,
                        const std::string& date) {
  std::string full = path + "/" + sourceHost + "/" + date + "/";
  // A quoted tilde is a literal directory name; rsync resolves the same path from
  // the login home, so the home prefix stays outside the quotes.
  std::string_view rest = full;
  std::string home;
  if (rest.rfind("~/", 0) == 0) {
    home = "~/";
    rest.remove_prefix(2);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  }
  return "mkdir -p " + home + shellQuote(rest);
}

std::string destination(const std::string& user, const std::string& host, const std::string& path,
                        const std::string& sourceHost, const std::string& date,
                        const std::string& incident) {
  return user + "@" + host + ":" + path + "/" + sourceHost + "/" + date + "/" + incident + "/";
}

Reply PushIncident(const std::string& dir, const std::string& host, const std::string& user,
                   const std::string& path, int64_t attempts, const std::string& key,
                   const PushOptions& options) {
  if (attempts <= 0) return Reply::Fail("");
  std::string incident = baseName(dir);
  if (Status err = checkIncidentName(dir, incident); !err.ok()) return Reply::Fail(err.error());

  std::string sourceHost = base::hostName();
  std::string date = localDate(options);
  std::string dest = destination(user, host, path, sourceHost, date, incident);

  // "--" ends the options: a destination that starts with '-' (refused at load,
  // but not only configurations call this) is never read as one.
  command::Args mkdirArgs = sshOptions(key);
  mkdirArgs.push_back("--");
  mkdirArgs.push_back(user + "@" + host);
  mkdirArgs.push_back(remoteMkdir(path, sourceHost, date));
  std::string source = dir;
  if (source.empty() || source.back() != '/') source += '/';
  command::Args rsyncArgs{"-az", "--timeout=30", "-e", remoteShell(key), "--", source, dest};

  std::string lastError;
  for (int64_t i = 0; i < attempts; ++i) {
    command::RunResult r = runCmd(options.mkdirTimeout, "ssh", mkdirArgs);
    if (r.code != 0) {
      lastError = "mkdir failed: " + r.text;
    } else {
      r = runCmd(options.rsyncTimeout, "rsync", rsyncArgs);
      if (r.code == 0) return Reply("ok");
      lastError = r.text;
    }
    if (options.sleep) options.sleep(std::chrono::seconds(int64_t{1} << std::min<int64_t>(i, 40)));
  }
  return Reply::Fail(lastError);
}

Aggregator::Aggregator(config::Aggregate settings, std::string hostname, PushOptions options)
    : settings_(std::move(settings)),
      hostname_(std::move(hostname)),
      options_(std::move(options)) {}

void Aggregator::aggregatePush(const std::string& dir) const {
  const std::string& host = settings_.CentralHost;
  if (!settings_.Enabled || host.empty()) return;

  if (host == hostname_ || host == "localhost" || host == "127.0.0.1") {
    std::string incident = baseName(dir);
    Status err = checkIncidentName(dir, incident);
    std::string target = joinAll({settings_.CentralPath, hostname_, localDate(options_), incident});
    // The daemon writes there as root: a tree another user could change is refused.
    if (err.ok()) err = base::mkdirAll(settings_.CentralPath, base::kPrivateDir);
    if (err.ok()) err = base::checkOutputDir(settings_.CentralPath);
    if (err.ok()) err = copyTree(dir, target);
    if (!err.ok()) {
      logging::Warnf("local aggregate failed: %v", err.error());
    } else {
      logging::Infof("aggregated locally: %s", target);
    }
    return;
  }

  Reply o = PushIncident(dir, host, settings_.CentralUser, settings_.CentralPath, settings_.Retry,
                         settings_.SSHKey, options_);
  if (o.ok()) {
    logging::Infof("rsync to %s done", host);
  } else {
    logging::Warnf("rsync to %s failed: %s", host, textOf(o));
  }
}

}  // namespace vesk::central
