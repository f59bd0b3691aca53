#pragma once

// The threat scanner: processes, persistence, network and files, by heuristics and
// by signatures.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "command/runner.h"
#include "config/config.h"
#include "threat/sig_db.h"

namespace vesk::threat {

// One finding. JSON keys in this order; pid, path and cmdline are left out when
// empty.
struct Finding {
  std::string Type;  // process, file, persistence, network, signature, clamav
  int64_t PID = 0;
  std::string Name;
  std::string Path;
  std::string Cmdline;
  int64_t Score = 0;
  std::string Severity;  // suspicious or high
  std::vector<std::string> Reasons;
  double Time = 0;  // whole seconds since the epoch, one value per scan

  void write(json::Writer& w) const;
  std::string ToJSON() const;
};

// A list of findings as a JSON array; null when the list is empty (no findings).
std::string FindingsJSON(const std::vector<Finding>& findings);
void writeFindings(json::Writer& w, const std::vector<Finding>& findings);

// The 32 built-in miner and malware names, in match order.
const std::vector<std::string>& builtinMinerNames();

struct Signatures {
  std::vector<std::string> MinerNames;  // lower case, built-ins first
  std::set<int64_t> PoolPorts;

  // The first name that occurs in the lower-cased text.
  std::optional<std::string> matchMinerName(std::string_view text) const;
};
Signatures NewSignatures(const std::vector<std::string>& extraNames,
                         const std::vector<int64_t>& extraPorts);

// What is read about one process; fields stay empty when unreadable.
struct ProcInfo {
  int64_t pid = 0;
  std::string comm;
  std::string cmdline;
  std::string exe;  // without a trailing " (deleted)"
  std::string cwd;
  bool exeUnreadable = false;
  bool exeDeleted = false;
  bool commLinksToExe = false;  // comm names a link to the running executable
};
ProcInfo readProcInfo(const std::string& procRoot, int64_t pid);

// True when comm and the executable's base name name the same program: equal, the
// base name is comm with a version suffix (python3, python3.11), or comm is the
// kernel's 15-byte cut of the base name.
bool sameProgramName(std::string_view comm, std::string_view exeBase);
// True when exe lies under one of the prefixes; a prefix "~/..." is taken below home.
bool allowedExe(std::string_view exe, const std::vector<std::string>& prefixes,
                std::string_view home);

struct ScoreResult {
  int64_t score = 0;
  std::vector<std::string> reasons;
};
// With allowed true the executable path rules (suspicious or hidden directory, name
// differing from the executable, working directory) are skipped.
ScoreResult scoreProcess(const ProcInfo& p, const Signatures& sig, bool allowed = false);
ScoreResult scoreFileContent(const std::string& path, bool executable, std::string_view content);
std::string severityFor(int64_t score);
bool inSuspiciousDir(std::string_view path);
bool looksLikeKernelThread(std::string_view comm);

struct NetConn {
  std::string state;  // two hex digits, "01" = established
  int64_t remPort = 0;
  std::string inode;
};
std::vector<NetConn> parseNetConnections(std::string_view text);
// Hits of "clamscan --infected" output: path, name.
std::vector<std::pair<std::string, std::string>> parseClamAVOutput(std::string_view output);
// The hits that name a file handed to the scanner, and how many FOUND lines named
// none (a spoofed or garbled line).
struct ClamAVHits {
  std::vector<std::pair<std::string, std::string>> hits;
  size_t unmatched = 0;
};
ClamAVHits clamAVHitsFor(std::string_view output, const std::set<std::string>& submitted);
// What went wrong in a ClamAV run, "" when it worked (exit status 0 or 1): the
// status and the first error line of the output, bounded.
std::string clamAVFailure(int code, bool timedOut, std::string_view output);
// The LocalSocket of a clamd configuration text, "" when there is none.
std::string clamdSocketPath(std::string_view confText);
// True when the socket and its directory belong to root or the clamav account and
// the directory is writable by its owner alone.
bool trustedClamdSocket(const std::string& socketPath);
// True when a clamd answers PING on the Unix socket within a second or two.
bool clamdAnswers(const std::string& socketPath);

// One entry met by walkScanDir. dirFd (open during the call) is its directory and
// name its name there: read it with openSeenFile/readSeenFile (file_read.h), never
// by path, as a user may swap a directory on the path for a link meanwhile.
struct WalkEntry {
  const std::string& path;
  const struct stat& st;  // the entry itself, not what a link names
  int dirFd;
  const std::string& name;
};

// Walks root in lexical order without following symbolic links, at most three
// levels below it, and calls visit for every entry that is not a directory until
// more than maxFiles entries were met. Each directory is entered through a
// descriptor opened without following a link and checked against what was listed.
// Unreadable entries are skipped. A root given as a link to a directory is walked.
void walkScanDir(const std::string& root, int64_t maxFiles,
                 const std::function<void(const WalkEntry&)>& visit);

// Where the host's state is read; tests point these at fixtures.
struct SystemPaths {
  std::string procRoot = "/proc";
  std::string ldPreload = "/etc/ld.so.preload";
  std::string crontab = "/etc/crontab";
  std::vector<std::string> cronDirs = {
      "/etc/cron.d",       "/etc/cron.hourly", "/etc/cron.daily",         "/etc/cron.weekly",
      "/etc/cron.monthly", "/var/spool/cron",  "/var/spool/cron/crontabs"};
  // The clamd configuration: when its LocalSocket answers, clamdscan is used.
  std::string clamdConf = "/etc/clamav/clamd.conf";
  // The daemon's own process, never reported.
  int64_t selfPid = 0;
  // Pattern matching time per file; a file that takes longer is skipped.
  std::chrono::milliseconds patternBudget = kPatternTimeBudget;
  SystemPaths();
};

// The heuristic and signature scanner. Reads the host, changes nothing on it.
// Scan is meant for one task at a time; ReloadDB may run beside a scan; Latest and
// DBCounts are safe from any thread and return copies.
class Scanner {
 public:
  explicit Scanner(config::Threat cfg, SystemPaths paths = SystemPaths());
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Runs every sub-scan; the findings carry Time = t and become Latest.
  std::vector<Finding> Scan(int64_t t);
  // The findings of the last completed scan; empty before the first.
  std::vector<Finding> Latest() const;
  // With no database: zero counts. Otherwise loads the directory again and returns
  // the new counts, or the load's error (the previous signatures then stay).
  Result<threat::DBCounts> ReloadDB();
  // The database's counts, all zero without a database.
  threat::DBCounts DBCounts() const;
  bool HasDB() const { return db_ != nullptr; }

  const config::Threat& cfg() const { return cfg_; }
  const Signatures& signatures() const { return sig_; }

  // The sub-scans, in the order Scan runs them (Time is left 0).
  std::vector<Finding> scanProcesses() const;
  std::vector<Finding> scanFiles() const;
  std::vector<Finding> scanPersistence() const;
  std::vector<Finding> scanNetwork() const;
  std::vector<Finding> scanSignatures() const;
  // One run over the regular files of every scan directory (at most
  // max_files_per_dir each, fifteen levels deep), handed over as a list: clamdscan
  // when a clamd answers on the configured socket, else the configured scanner.
  // Names with control characters are skipped with a warning; results for files
  // not on the list are ignored and counted in a warning. A failing run is warned
  // about once until it changes or recovers, and counted in
  // vesk_threat_clamav_failures_total.
  std::vector<Finding> scanClamAV() const;
  // The files scanClamAV hands over, in walk order.
  std::vector<std::string> clamAVFiles() const;
  // Whether ClamAV can scan, the error saying why not: a clamd that scanClamAV would
  // use answers, or else the configured scanner runs and loads its signatures (it
  // scans an empty input once). Takes as long as loading the database.
  Status CheckClamAV() const;

 private:
  config::Threat cfg_;
  SystemPaths paths_;
  Signatures sig_;
  std::unique_ptr<SigDB> db_;
  // What scanClamAV runs: clamdscan when a clamd answers on the configured socket,
  // else the configured scanner with args (nothing when it is not installed).
  struct ClamAVCommand {
    std::string program;
    command::Args args;
    bool clamd = false;
  };
  std::optional<ClamAVCommand> clamAVCommand() const;

  // The ClamAV failure last warned about; only the scan task touches it.
  mutable std::string clamFailure_;
  mutable std::mutex mu_;
  std::vector<Finding> latest_;
};

// Copies the section; loads the signature database once when it is enabled and
// has a path (an unreadable directory leaves it empty).
std::unique_ptr<Scanner> NewScanner(const config::Threat& cfg, SystemPaths paths = SystemPaths());

}  // namespace vesk::threat
