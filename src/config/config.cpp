/*
 * Turns a YAML file into a Config in three steps: Load reads it with a size bound, Parse fills a
 * default-constructed Config through the Reader helpers and then runs ApplyDefaults, and Validate
 * checks numeric ranges and the words handed to ssh. A key that is absent or null leaves its field
 * untouched, so ApplyDefaults fills only what is still zero, negative or empty. Wrong types and
 * oversized lists throw YAML::Exception inside parseInto, which Parse turns into a failed Result.
 * CheckWeb, isLoopbackHost, MatchService and ResolveService work on a Config that is already
 * loaded.
 */
#include "config/config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/format.h"
#include "base/fs.h"

namespace vesk::config {

namespace {

// Upper bound for incident.history_sec, checked while parsing rather than in Validate.
constexpr int64_t kMaxHistorySec = 3600;

// Far above any real configuration; a list beyond it is refused before it is read,
// so that aliases repeating one node cannot multiply into millions of entries.
constexpr size_t kMaxListItems = 10000;

// The size is checked before any item is converted, so an oversized list fails without being
// built.
void checkListSize(const YAML::Node& n, const std::string& key) {
  if (n.size() > kMaxListItems)
    throw YAML::Exception(n.Mark(),
                          key + " has more than " + std::to_string(kMaxListItems) + " entries");
}

// Throws YAML::Exception (caught by Parse) when a value has the wrong type.
struct Reader {
  // A missing or null section is accepted; only a present value that is not a mapping is refused,
  // as with "sampling: 5".
  static void check(const YAML::Node& n, const char* what) {
    if (n && !n.IsNull() && !n.IsMap())
      throw YAML::Exception(n.Mark(), std::string(what) + " must be a mapping");
  }
  template <class T>
  static void get(const YAML::Node& parent, const char* key, T& out) {
    YAML::Node n = parent[key];
    // Absent or null keeps the current value, which is what lets ApplyDefaults fill it later. A
    // value that does not convert to T throws from as<T>().
    if (!n || n.IsNull()) return;
    out = n.as<T>();
  }
  template <class T>
  static void getList(const YAML::Node& parent, const char* key, std::vector<T>& out) {
    YAML::Node n = parent[key];
    if (!n || n.IsNull()) return;
    if (!n.IsSequence()) throw YAML::Exception(n.Mark(), std::string(key) + " must be a list");
    checkListSize(n, key);
    // A present list replaces the previous content instead of adding to it; an empty list leaves
    // the field empty.
    out.clear();
    for (const auto& item : n) out.push_back(item.as<T>());
  }
  // A single scalar or a list of them.
  template <class T>
  static void getOneOrList(const YAML::Node& parent, const char* key, std::vector<T>& out) {
    YAML::Node n = parent[key];
    // A scalar becomes a one-element list: "url: x" gives {x}. A mapping falls through to getList
    // and is refused there.
    if (n && n.IsScalar()) {
      out = {n.as<T>()};
      return;
    }
    getList(parent, key, out);
  }
  // A scalar's text; a YAML null ("~", "null" or nothing) is empty, not "null".
  static std::string text(const YAML::Node& n) {
    return n.IsNull() ? std::string() : n.as<std::string>();
  }
  static YAML::Node section(const YAML::Node& parent, const char* key) {
    // An absent key gives an undefined node, so the callers' "if (auto s = …)" skips the whole
    // section.
    YAML::Node n = parent[key];
    check(n, key);
    return n;
  }
};

void parseInto(const YAML::Node& root, Config& c) {
  using R = Reader;
  // An empty document leaves every field as constructed, and Parse then fills the defaults.
  if (!root || root.IsNull()) return;
  R::check(root, "configuration");

  if (auto s = R::section(root, "sampling")) {
    R::get(s, "interval_sec", c.Sampling.IntervalSec);
    R::get(s, "window_sec", c.Sampling.WindowSec);
  }
  if (auto t = R::section(root, "thresholds")) {
    // The same two keys are read for both the system and the process thresholds, through pointers
    // to each.
    for (auto [key, pair] :
         {std::pair{"system", &c.Thresholds.System}, std::pair{"process", &c.Thresholds.Process}}) {
      if (auto p = R::section(t, key)) {
        R::get(p, "cpu_percent", pair->CPUPercent);
        R::get(p, "mem_percent", pair->MemPercent);
      }
    }
  }
  R::get(root, "cooldown_sec", c.CooldownSec);
  if (auto s = R::section(root, "collection")) {
    R::get(s, "top_n_processes", c.Collection.TopNProcesses);
    R::get(s, "max_suspect_pids", c.Collection.MaxSuspectPids);
    R::get(s, "py_spy_record_duration", c.Collection.PySpyRecordDuration);
    R::get(s, "perf_record_duration", c.Collection.PerfRecordDuration);
    R::get(s, "pprof_profile_seconds", c.Collection.PprofProfileSeconds);
    R::get(s, "total_timeout_sec", c.Collection.TotalTimeoutSec);
    R::get(s, "java_class_histogram", c.Collection.JavaClassHistogram);
  }
  if (auto s = R::section(root, "incident")) {
    R::get(s, "history_sec", c.Incident.HistorySec);
    // Checked right after reading, so the error carries the position of the key; both ends of 0 to
    // 3600 are allowed.
    if (c.Incident.HistorySec < 0 || c.Incident.HistorySec > kMaxHistorySec)
      throw YAML::Exception(s["history_sec"].Mark(),
                            "incident.history_sec must be between 0 and 3600");
  }
  if (auto m = R::section(root, "go_pprof_targets")) {
    for (const auto& kv : m) {
      // An empty key would match every command line, an empty value has no URL.
      std::string name = R::text(kv.first), url = R::text(kv.second);
      if (!name.empty() && !url.empty()) c.GoPprofTargets[name] = url;
    }
  }
  if (auto s = R::section(root, "retention")) {
    R::get(s, "days", c.Retention.Days);
    R::get(s, "cleanup_at", c.Retention.CleanupAt);
  }
  if (auto s = R::section(root, "notify")) {
    R::get(s, "enabled", c.Notify.Enabled);
    if (auto d = R::section(s, "dingtalk")) {
      R::get(d, "enabled", c.Notify.Dingtalk.Enabled);
      R::get(d, "webhook", c.Notify.Dingtalk.Webhook);
      R::get(d, "secret", c.Notify.Dingtalk.Secret);
    }
    if (auto w = R::section(s, "wecom")) {
      R::get(w, "enabled", c.Notify.Wecom.Enabled);
      R::get(w, "webhook", c.Notify.Wecom.Webhook);
    }
    if (auto e = R::section(s, "email")) {
      auto& m = c.Notify.Email;
      R::get(e, "enabled", m.Enabled);
      R::get(e, "smtp_host", m.SMTPHost);
      R::get(e, "smtp_port", m.SMTPPort);
      R::get(e, "username", m.Username);
      R::get(e, "password", m.Password);
      R::get(e, "from", m.From);
      R::getList(e, "to", m.To);
      R::get(e, "use_tls", m.UseTLS);
      R::get(e, "cpu_percent", m.CPUPercent);
      R::get(e, "mem_percent", m.MemPercent);
    }
    if (auto a = R::section(s, "alertmanager")) {
      R::get(a, "enabled", c.Notify.Alertmanager.Enabled);
      R::getOneOrList(a, "url", c.Notify.Alertmanager.URLs);
    }
    R::get(s, "proxy", c.Notify.Proxy);
  }
  if (auto s = R::section(root, "aggregate")) {
    R::get(s, "enabled", c.Aggregate.Enabled);
    R::get(s, "central_host", c.Aggregate.CentralHost);
    R::get(s, "central_user", c.Aggregate.CentralUser);
    R::get(s, "central_path", c.Aggregate.CentralPath);
    R::get(s, "ssh_key", c.Aggregate.SSHKey);
    R::get(s, "retry", c.Aggregate.Retry);
  }
  if (auto s = R::section(root, "paths")) R::get(s, "log_dir", c.Paths.LogDir);
  if (auto s = R::section(root, "report")) {
    R::get(s, "enabled", c.Report.Enabled);
    R::get(s, "output_dir", c.Report.OutputDir);
    R::get(s, "retention_days", c.Report.RetentionDays);
    R::get(s, "push_hourly", c.Report.PushHourly);
    R::get(s, "max_records_per_service", c.Report.MaxRecordsPerService);
  }
  // services is read by hand because each item is a mapping that holds its own nested list.
  if (YAML::Node list = root["services"]; list && !list.IsNull()) {
    if (!list.IsSequence()) throw YAML::Exception(list.Mark(), "services must be a list");
    checkListSize(list, "services");
    for (const auto& item : list) {
      // A null item is allowed and still adds a Service with every field empty.
      R::check(item, "service");
      Service svc;
      if (item && !item.IsNull()) {
        R::get(item, "name", svc.Name);
        R::get(item, "match", svc.Match);
        R::get(item, "pattern", svc.Pattern);
        if (YAML::Node logs = item["access_logs"]; logs && !logs.IsNull()) {
          if (!logs.IsSequence()) throw YAML::Exception(logs.Mark(), "access_logs must be a list");
          checkListSize(logs, "access_logs");
          for (const auto& l : logs) {
            R::check(l, "access log");
            AccessLog al;
            if (l && !l.IsNull()) {
              R::get(l, "path", al.Path);
              R::get(l, "format", al.Format);
              R::get(l, "regex", al.Regex);
            }
            // A null access-log entry likewise adds an AccessLog with empty fields.
            svc.AccessLogs.push_back(al);
          }
        }
      }
      c.Services.push_back(svc);
    }
  }
  R::get(root, "log_retention_days", c.LogRetentionDays);
  if (auto s = R::section(root, "web")) {
    R::get(s, "enabled", c.Web.Enabled);
    R::get(s, "addr", c.Web.Addr);
    if (auto a = R::section(s, "auth")) {
      R::get(a, "enabled", c.Web.Auth.Enabled);
      R::get(a, "username", c.Web.Auth.Username);
      R::get(a, "password", c.Web.Auth.Password);
    }
    R::getList(s, "allowed_hosts", c.Web.AllowedHosts);
    R::get(s, "public_url", c.Web.PublicURL);
    if (auto t = R::section(s, "tls")) {
      R::get(t, "cert", c.Web.TLS.Cert);
      R::get(t, "key", c.Web.TLS.Key);
    }
  }
  if (auto s = R::section(root, "leak")) {
    R::get(s, "enabled", c.Leak.Enabled);
    R::get(s, "window_min", c.Leak.WindowMin);
    R::get(s, "min_samples", c.Leak.MinSamples);
    R::get(s, "mem_slope_pct_per_min", c.Leak.MemSlopePctPerMin);
    R::get(s, "cpu_slope_pct_per_min", c.Leak.CPUSlopePctPerMin);
    R::get(s, "min_r2", c.Leak.MinR2);
    R::get(s, "notify", c.Leak.Notify);
  }
  if (auto s = R::section(root, "metrics")) {
    R::get(s, "enabled", c.Metrics.Enabled);
    R::get(s, "interval_sec", c.Metrics.IntervalSec);
    R::get(s, "history_size", c.Metrics.HistorySize);
    if (auto a = R::section(s, "alert")) {
      auto& m = c.Metrics.Alert;
      R::get(a, "enabled", m.Enabled);
      R::get(a, "debounce", m.Debounce);
      R::get(a, "cooldown_sec", m.CooldownSec);
      R::get(a, "webhook", m.Webhook);
      R::get(a, "cpu_idle_min", m.CPUIdleMin);
      R::get(a, "cpu_iowait_max", m.CPUIowaitMax);
      R::get(a, "load_per_core", m.LoadPerCore);
      R::get(a, "core_busy_max", m.CoreBusyMax);
      R::get(a, "mem_available_min_pct", m.MemAvailableMinPct);
      R::get(a, "swap_used_max_pct", m.SwapUsedMaxPct);
      R::get(a, "disk_free_min_pct", m.DiskFreeMinPct);
      R::get(a, "inode_free_min_pct", m.InodeFreeMinPct);
      R::get(a, "disk_await_warn_ms", m.DiskAwaitWarnMs);
      R::get(a, "disk_await_crit_ms", m.DiskAwaitCritMs);
      R::get(a, "disk_util_max_pct", m.DiskUtilMaxPct);
      R::get(a, "zombie_max", m.ZombieMax);
      R::get(a, "fd_usage_max_pct", m.FDUsageMaxPct);
    }
  }
  if (auto s = R::section(root, "threat")) {
    auto& t = c.Threat;
    R::get(s, "enabled", t.Enabled);
    R::get(s, "interval_sec", t.IntervalSec);
    R::getList(s, "scan_dirs", t.ScanDirs);
    R::get(s, "max_file_size_kb", t.MaxFileSizeKB);
    R::get(s, "max_files_per_dir", t.MaxFilesPerDir);
    R::get(s, "min_score_alert", t.MinScoreAlert);
    R::getList(s, "extra_name_patterns", t.ExtraNamePatterns);
    R::getList(s, "extra_pool_ports", t.ExtraPoolPorts);
    R::getList(s, "allow_exe_prefixes", t.AllowExePrefixes);
    R::get(s, "notify", t.Notify);
    if (auto cl = R::section(s, "clamav")) {
      R::get(cl, "enabled", t.Clamav.Enabled);
      R::get(cl, "path", t.Clamav.Path);
    }
    if (auto db = R::section(s, "signature_db")) {
      R::get(db, "enabled", t.SignatureDB.Enabled);
      R::get(db, "path", t.SignatureDB.Path);
      R::get(db, "max_scan_size_mb", t.SignatureDB.MaxScanSizeMB);
      R::get(db, "reload_sec", t.SignatureDB.ReloadSec);
    }
  }
  if (auto s = R::section(root, "series")) {
    R::get(s, "enabled", c.Series.Enabled);
    R::get(s, "output_dir", c.Series.OutputDir);
    R::get(s, "interval_sec", c.Series.IntervalSec);
    R::get(s, "retention_days", c.Series.RetentionDays);
  }
}

// Zero and negative values count as unset: orDefault(x, 3) turns 0 or -5 into 3 and leaves 7
// alone.
template <class T>
void orDefault(T& v, T d) {
  if (v <= 0) v = d;
}
// String form: only an empty string takes the default.
void orDefault(std::string& v, const char* d) {
  if (v.empty()) v = d;
}

}  // namespace

void ApplyDefaults(Config& c) {
  orDefault(c.Sampling.IntervalSec, int64_t{1});
  orDefault(c.Sampling.WindowSec, int64_t{3});
  orDefault(c.CooldownSec, int64_t{300});
  orDefault(c.Collection.TopNProcesses, int64_t{10});
  orDefault(c.Collection.MaxSuspectPids, int64_t{3});
  orDefault(c.Collection.PySpyRecordDuration, int64_t{3});
  orDefault(c.Collection.PerfRecordDuration, int64_t{3});
  orDefault(c.Collection.PprofProfileSeconds, int64_t{5});
  orDefault(c.Collection.TotalTimeoutSec, int64_t{15});
  orDefault(c.Retention.Days, int64_t{7});
  orDefault(c.Retention.CleanupAt, "03:00");
  orDefault(c.Aggregate.CentralUser, "monitor");
  orDefault(c.Aggregate.CentralPath, "/var/log/orvane/aggregated");
  orDefault(c.Aggregate.Retry, int64_t{3});
  orDefault(c.Paths.LogDir, "/var/log/vesk");
  orDefault(c.LogRetentionDays, int64_t{7});
  // The email numbers get defaults only when email is enabled, so a disabled email keeps port 0,
  // which Validate still accepts.
  if (c.Notify.Email.Enabled) {
    orDefault(c.Notify.Email.SMTPPort, int64_t{465});
    orDefault(c.Notify.Email.CPUPercent, 85.0);
    orDefault(c.Notify.Email.MemPercent, 85.0);
  }
  // Derived from the final LogDir, so this must come after that default: with no settings it
  // becomes "/var/log/vesk/reports".
  if (c.Report.OutputDir.empty()) c.Report.OutputDir = c.Paths.LogDir + "/reports";
  orDefault(c.Report.RetentionDays, int64_t{30});
  orDefault(c.Report.MaxRecordsPerService, int64_t{200000});
  orDefault(c.Web.Addr, "127.0.0.1:8088");
  orDefault(c.Leak.WindowMin, int64_t{30});
  orDefault(c.Leak.MinSamples, int64_t{60});
  orDefault(c.Leak.MemSlopePctPerMin, 0.5);
  orDefault(c.Leak.CPUSlopePctPerMin, 0.5);
  orDefault(c.Leak.MinR2, 0.5);
  if (c.Series.OutputDir.empty()) c.Series.OutputDir = c.Paths.LogDir + "/series";
  orDefault(c.Series.IntervalSec, int64_t{60});
  orDefault(c.Series.RetentionDays, int64_t{30});
  auto& m = c.Metrics;
  orDefault(m.IntervalSec, int64_t{10});
  orDefault(m.HistorySize, int64_t{360});
  orDefault(m.Alert.Debounce, int64_t{3});
  orDefault(m.Alert.CooldownSec, int64_t{300});
  orDefault(m.Alert.CPUIdleMin, 20.0);
  orDefault(m.Alert.CPUIowaitMax, 30.0);
  orDefault(m.Alert.LoadPerCore, 1.2);
  orDefault(m.Alert.CoreBusyMax, 95.0);
  orDefault(m.Alert.MemAvailableMinPct, 10.0);
  orDefault(m.Alert.SwapUsedMaxPct, 40.0);
  orDefault(m.Alert.DiskFreeMinPct, 10.0);
  orDefault(m.Alert.InodeFreeMinPct, 10.0);
  orDefault(m.Alert.DiskAwaitWarnMs, 50.0);
  orDefault(m.Alert.DiskAwaitCritMs, 100.0);
  orDefault(m.Alert.DiskUtilMaxPct, 90.0);
  orDefault(m.Alert.ZombieMax, int64_t{10});
  orDefault(m.Alert.FDUsageMaxPct, 85.0);
  auto& t = c.Threat;
  orDefault(t.IntervalSec, int64_t{300});
  // An explicitly empty list also takes the default directories, since here it cannot be told
  // apart from an absent key.
  if (t.ScanDirs.empty()) t.ScanDirs = {"/tmp", "/dev/shm", "/var/tmp"};
  orDefault(t.MaxFileSizeKB, int64_t{512});
  orDefault(t.MaxFilesPerDir, int64_t{2000});
  orDefault(t.MinScoreAlert, int64_t{4});
  orDefault(t.SignatureDB.MaxScanSizeMB, int64_t{50});
}

Result<Config> Parse(const std::string& yamlText) {
  Config c;
  try {
    // Both handlers build the same message; the second covers standard exceptions thrown outside
    // yaml-cpp, such as a failed allocation.
    YAML::Node root = YAML::Load(yamlText);
    parseInto(root, c);
  } catch (const YAML::Exception& e) {
    return Result<Config>::Fail(std::string("解析配置失败: ") + e.what());
  } catch (const std::exception& e) {
    return Result<Config>::Fail(std::string("解析配置失败: ") + e.what());
  }
  // Defaults are applied only after a successful parse. Validate does not run here, only in Load.
  ApplyDefaults(c);
  return c;
}

namespace {

// The file's bytes, refused past maxBytes: its size is looked at first, and the read
// stops one byte past the bound (for files that grow or report no size).
Result<std::string> readBounded(const std::string& path, size_t maxBytes) {
  using R = Result<std::string>;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return R::Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // One message serves both the size check and the read check; maxBytes >> 10 reports KiB rounded
  // down.
  const std::string tooLarge =
      base::sprintf("%s is larger than %d KiB", path, static_cast<int64_t>(maxBytes >> 10));
  // Only a regular file is refused by its reported size up front; for other files the read loop
  // enforces the bound.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return R::Fail(tooLarge);
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return R::Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    // Refuses as soon as the total would pass maxBytes, so no more than maxBytes are ever held.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return R::Fail(tooLarge);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

struct IntRange {
  const char* key;
  int64_t value, min, max;
};
struct FloatRange {
  const char* key;
  double value, min, max;
};

Status checkRange(const IntRange& r) {
  // Both ends are inclusive.
  if (r.value >= r.min && r.value <= r.max) return Status::Ok();
  return Status::Fail(base::sprintf("%s is %d; allowed: %d to %d", r.key, r.value, r.min, r.max));
}

Status checkRange(const FloatRange& r) {
  // NaN fails every comparison, so finiteness is tested first, and NaN and the infinities get a
  // readable name in the message.
  if (std::isfinite(r.value) && r.value >= r.min && r.value <= r.max) return Status::Ok();
  std::string value = std::isnan(r.value)   ? "NaN"
                      : std::isinf(r.value) ? (r.value > 0 ? "+Inf" : "-Inf")
                                            : base::sprintf("%v", r.value);
  // kAny as the maximum means no upper bound, and the message says so instead of printing the
  // largest double.
  if (r.max == std::numeric_limits<double>::max())
    return Status::Fail(
        base::sprintf("%s is %s; allowed: a finite number from %v", r.key, value, r.min));
  return Status::Fail(base::sprintf("%s is %s; allowed: %v to %v", r.key, value, r.min, r.max));
}

// A word that goes to ssh and rsync as (part of) one argument: no leading '-' (it
// would be read as an option), no blank or control character.
Status checkSshWord(const char* key, const std::string& v) {
  // An empty value passes this check.
  if (!v.empty() && v.front() == '-')
    return Status::Fail(std::string(key) + " must not start with '-'");
  for (unsigned char c : v) {
    // c <= ' ' covers space, tab, newline and every other control character below 0x20; 0x7f is
    // DEL.
    if (c <= ' ' || c == 0x7f)
      return Status::Fail(std::string(key) + " must not contain blanks or control characters");
  }
  return Status::Ok();
}

}  // namespace

Status Validate(const Config& c) {
  constexpr int64_t kDay = 86400, kWeek = 7 * kDay;
  const auto& col = c.Collection;
  const auto& a = c.Metrics.Alert;
  const auto& t = c.Threat;
  const IntRange ints[] = {
      {"sampling.interval_sec", c.Sampling.IntervalSec, 1, 3600},
      {"sampling.window_sec", c.Sampling.WindowSec, 1, 3600},
      {"cooldown_sec", c.CooldownSec, 1, kWeek},
      {"collection.top_n_processes", col.TopNProcesses, 1, 1000},
      {"collection.max_suspect_pids", col.MaxSuspectPids, 1, 100},
      {"collection.py_spy_record_duration", col.PySpyRecordDuration, 1, 600},
      {"collection.perf_record_duration", col.PerfRecordDuration, 1, 600},
      {"collection.pprof_profile_seconds", col.PprofProfileSeconds, 1, 600},
      {"collection.total_timeout_sec", col.TotalTimeoutSec, 1, 3600},
      {"retention.days", c.Retention.Days, 1, 3650},
      {"notify.email.smtp_port", c.Notify.Email.SMTPPort, 0, 65535},
      {"aggregate.retry", c.Aggregate.Retry, 1, 10},
      {"report.retention_days", c.Report.RetentionDays, 1, 3650},
      {"report.max_records_per_service", c.Report.MaxRecordsPerService, 1, 10000000},
      {"log_retention_days", c.LogRetentionDays, 1, 3650},
      {"leak.window_min", c.Leak.WindowMin, 1, 7 * 24 * 60},
      {"leak.min_samples", c.Leak.MinSamples, 1, 1000000},
      {"metrics.interval_sec", c.Metrics.IntervalSec, 1, 3600},
      {"metrics.history_size", c.Metrics.HistorySize, 1, 100000},
      {"metrics.alert.debounce", a.Debounce, 1, 1000},
      {"metrics.alert.cooldown_sec", a.CooldownSec, 1, kWeek},
      {"metrics.alert.zombie_max", a.ZombieMax, 1, INT64_MAX},
      {"threat.interval_sec", t.IntervalSec, 1, kWeek},
      {"threat.max_file_size_kb", t.MaxFileSizeKB, 1, 1 << 20},
      {"threat.max_files_per_dir", t.MaxFilesPerDir, 1, 1000000},
      {"threat.min_score_alert", t.MinScoreAlert, 1, 1000},
      {"threat.signature_db.max_scan_size_mb", t.SignatureDB.MaxScanSizeMB, 1, 4096},
      {"threat.signature_db.reload_sec", t.SignatureDB.ReloadSec, INT64_MIN, kWeek},
      {"series.interval_sec", c.Series.IntervalSec, 1, kDay},
      {"series.retention_days", c.Series.RetentionDays, 1, 3650},
  };
  // The first failing range is returned; later ones are not reported.
  for (const IntRange& r : ints)
    if (Status e = checkRange(r); !e.ok()) return e;
  // Each extra pool port must lie in 1 to 65535.
  for (int64_t port : t.ExtraPoolPorts)
    if (Status e = checkRange(IntRange{"threat.extra_pool_ports", port, 1, 65535}); !e.ok())
      return e;

  // Thresholds only compare: any finite value that is not negative is sound, and one
  // that is never reached (cpu_percent 101, zombie_max 1000000) switches a check off.
  constexpr double kAny = std::numeric_limits<double>::max();
  const FloatRange floats[] = {
      {"thresholds.system.cpu_percent", c.Thresholds.System.CPUPercent, 0, kAny},
      {"thresholds.system.mem_percent", c.Thresholds.System.MemPercent, 0, kAny},
      {"thresholds.process.cpu_percent", c.Thresholds.Process.CPUPercent, 0, kAny},
      {"thresholds.process.mem_percent", c.Thresholds.Process.MemPercent, 0, kAny},
      {"notify.email.cpu_percent", c.Notify.Email.CPUPercent, 0, kAny},
      {"notify.email.mem_percent", c.Notify.Email.MemPercent, 0, kAny},
      {"leak.mem_slope_pct_per_min", c.Leak.MemSlopePctPerMin, 0, kAny},
      {"leak.cpu_slope_pct_per_min", c.Leak.CPUSlopePctPerMin, 0, kAny},
      {"leak.min_r2", c.Leak.MinR2, 0, kAny},
      {"metrics.alert.cpu_idle_min", a.CPUIdleMin, 0, kAny},
      {"metrics.alert.cpu_iowait_max", a.CPUIowaitMax, 0, kAny},
      {"metrics.alert.load_per_core", a.LoadPerCore, 0, kAny},
      {"metrics.alert.core_busy_max", a.CoreBusyMax, 0, kAny},
      {"metrics.alert.mem_available_min_pct", a.MemAvailableMinPct, 0, kAny},
      {"metrics.alert.swap_used_max_pct", a.SwapUsedMaxPct, 0, kAny},
      {"metrics.alert.disk_free_min_pct", a.DiskFreeMinPct, 0, kAny},
      {"metrics.alert.inode_free_min_pct", a.InodeFreeMinPct, 0, kAny},
      {"metrics.alert.disk_await_warn_ms", a.DiskAwaitWarnMs, 0, kAny},
      {"metrics.alert.disk_await_crit_ms", a.DiskAwaitCritMs, 0, kAny},
      {"metrics.alert.disk_util_max_pct", a.DiskUtilMaxPct, 0, kAny},
      {"metrics.alert.fd_usage_max_pct", a.FDUsageMaxPct, 0, kAny},
  };
  for (const FloatRange& r : floats)
    if (Status e = checkRange(r); !e.ok()) return e;

  // Host and user end up in the "user@host" argument of ssh and rsync, so both must pass as single
  // words.
  if (Status e = checkSshWord("aggregate.central_host", c.Aggregate.CentralHost); !e.ok()) return e;
  if (Status e = checkSshWord("aggregate.central_user", c.Aggregate.CentralUser); !e.ok()) return e;
  return Status::Ok();
}

Result<Config> Load(const std::string& path) {
  // kMaxConfigBytes bounds the read before any YAML is parsed.
  auto text = readBounded(path, kMaxConfigBytes);
  if (!text) return Result<Config>::Fail("读取配置失败: " + text.error());
  Result<Config> c = Parse(text.value());
  if (!c) return c;
  // Validation runs on the Config after defaults, so an unset key is judged by its default value.
  if (Status e = Validate(c.value()); !e.ok())
    return Result<Config>::Fail("invalid config: " + e.error());
  return c;
}

std::pair<std::string, bool> Config::MatchService(const std::string& comm,
                                                  const std::string& cmdline) const {
  for (const auto& s : Services) {
    // A service without a pattern never matches; otherwise the first service in file order whose
    // pattern is a substring of its subject wins.
    if (s.Pattern.empty()) continue;
    // Match "comm" compares against the short process name; any other value, empty included, uses
    // the full command line.
    const std::string& subject = s.Match == "comm" ? comm : cmdline;
    if (subject.find(s.Pattern) != std::string::npos) return {s.Name, true};
  }
  return {"", false};
}

bool isLoopbackHost(const std::string& host) {
  std::string h;
  // ASCII-only lowercasing, independent of the locale, so that "LOCALHOST" matches.
  for (char c : host) h += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (h == "localhost") return true;
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  // For IPv6, the loopback address or an IPv4-mapped address whose IPv4 part starts with 127
  // counts as loopback.
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(buf, loop, 16) == 0 || (std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127);
  }
  return false;
}

Status CheckWeb(const Config& c) {
  // A disabled console passes without any other check.
  if (!c.Web.Enabled) return Status::Ok();
  const WebAuth& a = c.Web.Auth;
  if (a.Enabled && (a.Username.empty() || a.Password.empty()))
    return Status::Fail(
        "web.auth.enabled is true but web.auth.username or web.auth.password is empty");
  const WebTLS& t = c.Web.TLS;
  // Exactly one of the two being set is refused; both empty means no TLS.
  if (t.Cert.empty() != t.Key.empty())
    return Status::Fail("web.tls.cert and web.tls.key must be set together");
  const std::string& addr = c.Web.Addr;
  std::string host;
  // Bracketed form: "[::1]:8088" gives "::1". Without a closing bracket the host is empty and is
  // not taken for loopback.
  if (!addr.empty() && addr[0] == '[') {
    host = addr.substr(1, addr.find(']') == std::string::npos ? 0 : addr.find(']') - 1);
  } else {
    size_t colon = addr.rfind(':');
    host = colon == std::string::npos ? addr : addr.substr(0, colon);
  }
  if (isLoopbackHost(host)) return Status::Ok();
  // Off loopback: auth without TLS is refused, auth with TLS passes, and no auth at all is
  // refused.
  if (a.Enabled && t.Cert.empty())
    return Status::Fail("web.addr " + addr +
                        " is not a loopback address and the console has no TLS: the password of "
                        "web.auth would cross the network in clear; set web.tls.cert and "
                        "web.tls.key, or listen on 127.0.0.1");
  if (a.Enabled) return Status::Ok();
  return Status::Fail("web.addr " + addr +
                      " is not a loopback address and web.auth.enabled is false: turn on "
                      "web.auth.enabled with a username and password, or listen on 127.0.0.1");
}

std::string Config::ResolveService(const std::string& comm, const std::string& cmdline) const {
  // Fallback order: the matched service name, then comm, then "unknown".
  auto [name, ok] = MatchService(comm, cmdline);
  if (ok) return name;
  if (!comm.empty()) return comm;
  return "unknown";
}

}  // namespace vesk::config
