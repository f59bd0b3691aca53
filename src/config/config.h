#pragma once

// The configuration: every key with its default, the YAML loader and the
// derived lookups (services). Loaded once at start; read-only afterwards, so any
// thread may read it without locking.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vesk::config {

struct Sampling {
  int64_t IntervalSec = 0;
  int64_t WindowSec = 0;
};

struct ThresholdPair {
  double CPUPercent = 0;
  double MemPercent = 0;
};

struct Thresholds {
  ThresholdPair System;
  ThresholdPair Process;
};

struct Collection {
  int64_t TopNProcesses = 0;
  int64_t MaxSuspectPids = 0;
  int64_t PySpyRecordDuration = 0;
  int64_t PerfRecordDuration = 0;
  int64_t PprofProfileSeconds = 0;
  int64_t TotalTimeoutSec = 0;
  // The class histogram of a Java suspect walks its whole heap, so it is taken only
  // when this is on.
  bool JavaClassHistogram = false;
};

struct Incident {
  // Seconds of the flight recorder written into each incident; 0 turns it off.
  int64_t HistorySec = 300;
};

struct Retention {
  int64_t Days = 0;
  std::string CleanupAt;
};

struct DingtalkNotify {
  bool Enabled = false;
  std::string Webhook;
  std::string Secret;
};

struct WecomNotify {
  bool Enabled = false;
  std::string Webhook;
};

struct EmailNotify {
  bool Enabled = false;
  std::string SMTPHost;
  int64_t SMTPPort = 0;
  std::string Username;
  std::string Password;
  std::string From;
  std::vector<std::string> To;
  bool UseTLS = false;
  double CPUPercent = 0;
  double MemPercent = 0;
};

struct AlertmanagerNotify {
  bool Enabled = false;
  // One Alertmanager, or the members of a cluster; tried in order.
  std::vector<std::string> URLs;
};

struct Notify {
  bool Enabled = false;
  DingtalkNotify Dingtalk;
  WecomNotify Wecom;
  EmailNotify Email;
  AlertmanagerNotify Alertmanager;
  // Outbound posts: "" = the proxy environment, "direct"/"none" = no proxy, else a
  // proxy URL.
  std::string Proxy;
};

struct Aggregate {
  bool Enabled = false;
  std::string CentralHost;
  std::string CentralUser;
  std::string CentralPath;
  std::string SSHKey;
  int64_t Retry = 0;
};

struct Paths {
  std::string LogDir;
};

struct Report {
  bool Enabled = false;
  std::string OutputDir;
  int64_t RetentionDays = 0;
  bool PushHourly = false;
  int64_t MaxRecordsPerService = 0;
};

struct AccessLog {
  std::string Path;
  std::string Format;
  std::string Regex;
};

struct Service {
  std::string Name;
  std::string Match;
  std::string Pattern;
  std::vector<AccessLog> AccessLogs;
};

struct WebAuth {
  bool Enabled = false;
  std::string Username;
  std::string Password;
};

struct WebTLS {
  std::string Cert;  // PEM certificate chain file; empty: plain HTTP
  std::string Key;   // PEM private key file
};

struct Web {
  bool Enabled = false;
  std::string Addr;
  WebAuth Auth;
  std::vector<std::string> AllowedHosts;  // Host names besides the address and loopback
  // How operators reach the console from elsewhere (links in alerts); may be empty.
  std::string PublicURL;
  WebTLS TLS;
};

struct Leak {
  bool Enabled = false;
  int64_t WindowMin = 0;
  int64_t MinSamples = 0;
  double MemSlopePctPerMin = 0;
  double CPUSlopePctPerMin = 0;
  double MinR2 = 0;
  bool Notify = false;
};

struct MetricsAlert {
  bool Enabled = false;
  int64_t Debounce = 0;
  int64_t CooldownSec = 0;
  std::string Webhook;
  double CPUIdleMin = 0;
  double CPUIowaitMax = 0;
  double LoadPerCore = 0;
  double CoreBusyMax = 0;
  double MemAvailableMinPct = 0;
  double SwapUsedMaxPct = 0;
  double DiskFreeMinPct = 0;
  double InodeFreeMinPct = 0;
  double DiskAwaitWarnMs = 0;
  double DiskAwaitCritMs = 0;
  double DiskUtilMaxPct = 0;
  int64_t ZombieMax = 0;
  double FDUsageMaxPct = 0;
};

struct Metrics {
  bool Enabled = false;
  int64_t IntervalSec = 0;
  int64_t HistorySize = 0;
  MetricsAlert Alert;
};

struct Clamav {
  bool Enabled = false;
  std::string Path;
};

struct SignatureDB {
  bool Enabled = false;
  std::string Path;
  int64_t MaxScanSizeMB = 0;
  int64_t ReloadSec = 0;
};

struct Threat {
  bool Enabled = false;
  int64_t IntervalSec = 0;
  std::vector<std::string> ScanDirs;
  int64_t MaxFileSizeKB = 0;
  int64_t MaxFilesPerDir = 0;
  int64_t MinScoreAlert = 0;
  std::vector<std::string> ExtraNamePatterns;
  std::vector<int64_t> ExtraPoolPorts;
  // Executables under these prefixes ("~/" is the owner's home) skip the path rules.
  std::vector<std::string> AllowExePrefixes;
  bool Notify = false;
  config::Clamav Clamav;
  config::SignatureDB SignatureDB;
};

struct Series {
  bool Enabled = false;
  std::string OutputDir;
  int64_t IntervalSec = 0;
  int64_t RetentionDays = 0;
};

// The whole configuration. Loaded once, read-only afterwards (no locks needed).
struct Config {
  config::Sampling Sampling;
  config::Thresholds Thresholds;
  int64_t CooldownSec = 0;
  config::Collection Collection;
  config::Incident Incident;
  std::map<std::string, std::string> GoPprofTargets;
  config::Retention Retention;
  config::Notify Notify;
  config::Aggregate Aggregate;
  config::Paths Paths;
  config::Report Report;
  std::vector<Service> Services;
  int64_t LogRetentionDays = 0;
  config::Web Web;
  config::Leak Leak;
  config::Metrics Metrics;
  config::Threat Threat;
  config::Series Series;

  // The first service whose pattern occurs in the process name (match: comm) or
  // in the command line; (name, true), or ("", false).
  std::pair<std::string, bool> MatchService(const std::string& comm,
                                            const std::string& cmdline) const;
  // The matched service, else the process name, else "unknown".
  std::string ResolveService(const std::string& comm, const std::string& cmdline) const;
};

// Parses YAML text into a defaulted Config.
Result<Config> Parse(const std::string& yamlText);
// The largest configuration file read; a larger one is refused before parsing.
inline constexpr size_t kMaxConfigBytes = 1u << 20;
// Reads, parses and validates the file: "读取配置失败: ..." (also for a file over
// kMaxConfigBytes), "解析配置失败: ..." or "invalid config: ..." (Validate) on failure.
Result<Config> Load(const std::string& path);
// The ranges of the numeric settings and the words given to ssh: the first value
// out of range, as "<key> is <value>; allowed: <min> to <max>", or a central host
// or user that starts with '-' or holds a blank or control character.
Status Validate(const Config& c);

// The console settings that must not start: a web.addr that is not a loopback
// address with web.auth.enabled off, or with authentication but without TLS
// (web.tls.cert and web.tls.key), only one of the two TLS files, and
// authentication on with an empty username or password. Ok when the console is
// disabled.
Status CheckWeb(const Config& c);
// True for "localhost", 127.0.0.0/8, ::1 and ::ffff:127.0.0.0/104 (the host part
// of an address).
bool isLoopbackHost(const std::string& host);
// Fills the defaults into a parsed record.
void ApplyDefaults(Config& c);

}  // namespace vesk::config
