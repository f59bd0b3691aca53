/*
 * Checks the YAML configuration loader through its two entry points. Parse turns a string into a
 * Config or an error, and Load reads a file, bounds its size, then parses it and checks value
 * ranges. The tests pin every default that an empty document yields, and which zero or negative
 * values fall back to those defaults. They also cover how nested maps, lists and null entries are
 * read, which malformed or out-of-range inputs are refused and with which message prefix, the size
 * caps applied while reading, and how services are matched. Every result is read through ok(),
 * value() and error() on the returned object.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <map>

#include "support/temp_dir.h"

namespace vesk::config {
namespace {

// Parses a document that the test expects to be valid. On failure it records a non-fatal failure
// with the error text and returns a default-constructed Config, so the calling test still runs its
// remaining checks.
Config mustParse(const std::string& yaml) {
  auto r = Parse(yaml);
  EXPECT_TRUE(r.ok()) << r.error();
  return r.ok() ? r.value() : Config{};
}

// Parsing an empty string must give every field its built-in default. The expected report and
// series output directories sit under the default log directory; OutputDirsFollowTheLogDir shows
// that this is a derivation from log_dir and not a fixed string.
TEST(ConfigDefaults, EmptyFileGetsEveryDefault) {
  Config c = mustParse("");
  EXPECT_EQ(c.Sampling.IntervalSec, 1);
  EXPECT_EQ(c.Sampling.WindowSec, 3);
  EXPECT_EQ(c.Thresholds.System.CPUPercent, 0);
  EXPECT_EQ(c.Thresholds.System.MemPercent, 0);
  EXPECT_EQ(c.Thresholds.Process.CPUPercent, 0);
  EXPECT_EQ(c.Thresholds.Process.MemPercent, 0);
  EXPECT_EQ(c.CooldownSec, 300);
  EXPECT_EQ(c.Collection.TopNProcesses, 10);
  EXPECT_EQ(c.Collection.MaxSuspectPids, 3);
  EXPECT_EQ(c.Collection.PySpyRecordDuration, 3);
  EXPECT_EQ(c.Collection.PerfRecordDuration, 3);
  EXPECT_EQ(c.Collection.PprofProfileSeconds, 5);
  EXPECT_EQ(c.Collection.TotalTimeoutSec, 15);
  EXPECT_FALSE(c.Collection.JavaClassHistogram);
  EXPECT_TRUE(c.GoPprofTargets.empty());
  EXPECT_EQ(c.Retention.Days, 7);
  EXPECT_EQ(c.Retention.CleanupAt, "03:00");
  EXPECT_FALSE(c.Notify.Enabled);
  EXPECT_EQ(c.Notify.Email.SMTPPort, 0);
  EXPECT_EQ(c.Notify.Email.CPUPercent, 0);
  EXPECT_EQ(c.Notify.Email.MemPercent, 0);
  EXPECT_FALSE(c.Aggregate.Enabled);
  EXPECT_EQ(c.Aggregate.CentralUser, "monitor");
  EXPECT_EQ(c.Aggregate.CentralPath, "/var/log/orvane/aggregated");
  EXPECT_EQ(c.Aggregate.Retry, 3);
  EXPECT_EQ(c.Paths.LogDir, "/var/log/vesk");
  EXPECT_FALSE(c.Report.Enabled);
  EXPECT_EQ(c.Report.OutputDir, "/var/log/vesk/reports");
  EXPECT_EQ(c.Report.RetentionDays, 30);
  EXPECT_EQ(c.Report.MaxRecordsPerService, 200000);
  EXPECT_TRUE(c.Services.empty());
  EXPECT_EQ(c.LogRetentionDays, 7);
  EXPECT_FALSE(c.Web.Enabled);
  EXPECT_EQ(c.Web.Addr, "127.0.0.1:8088");
  EXPECT_FALSE(c.Leak.Enabled);
  EXPECT_EQ(c.Leak.WindowMin, 30);
  EXPECT_EQ(c.Leak.MinSamples, 60);
  // EXPECT_EQ compares doubles exactly, so these lines require each default to be exactly the
  // double nearest the written literal, as with 1.2 further down.
  EXPECT_EQ(c.Leak.MemSlopePctPerMin, 0.5);
  EXPECT_EQ(c.Leak.CPUSlopePctPerMin, 0.5);
  EXPECT_EQ(c.Leak.MinR2, 0.5);
  EXPECT_FALSE(c.Metrics.Enabled);
  EXPECT_EQ(c.Metrics.IntervalSec, 10);
  EXPECT_EQ(c.Metrics.HistorySize, 360);
  const auto& a = c.Metrics.Alert;
  EXPECT_EQ(a.Debounce, 3);
  EXPECT_EQ(a.CooldownSec, 300);
  EXPECT_EQ(a.CPUIdleMin, 20);
  EXPECT_EQ(a.CPUIowaitMax, 30);
  EXPECT_EQ(a.LoadPerCore, 1.2);
  EXPECT_EQ(a.CoreBusyMax, 95);
  EXPECT_EQ(a.MemAvailableMinPct, 10);
  EXPECT_EQ(a.SwapUsedMaxPct, 40);
  EXPECT_EQ(a.DiskFreeMinPct, 10);
  EXPECT_EQ(a.InodeFreeMinPct, 10);
  EXPECT_EQ(a.DiskAwaitWarnMs, 50);
  EXPECT_EQ(a.DiskAwaitCritMs, 100);
  EXPECT_EQ(a.DiskUtilMaxPct, 90);
  EXPECT_EQ(a.ZombieMax, 10);
  EXPECT_EQ(a.FDUsageMaxPct, 85);
  EXPECT_FALSE(c.Threat.Enabled);
  EXPECT_EQ(c.Threat.IntervalSec, 300);
  // Vector equality is order-sensitive, so the default scan directories must come in exactly this
  // order and count.
  EXPECT_EQ(c.Threat.ScanDirs, (std::vector<std::string>{"/tmp", "/dev/shm", "/var/tmp"}));
  EXPECT_EQ(c.Threat.MaxFileSizeKB, 512);
  EXPECT_EQ(c.Threat.MaxFilesPerDir, 2000);
  EXPECT_EQ(c.Threat.MinScoreAlert, 4);
  EXPECT_EQ(c.Threat.SignatureDB.MaxScanSizeMB, 50);
  EXPECT_EQ(c.Threat.SignatureDB.ReloadSec, 0);
  EXPECT_FALSE(c.Series.Enabled);
  EXPECT_EQ(c.Series.OutputDir, "/var/log/vesk/series");
  EXPECT_EQ(c.Series.IntervalSec, 60);
  EXPECT_EQ(c.Series.RetentionDays, 30);
}

// Three cases trace the rule for cooldown_sec: 0 and -5 both fall back to 300 while 1 is kept, so
// only values at or below zero count as unset.
TEST(ConfigDefaults, ZeroAndNegativeTakeTheDefault) {
  struct Case {
    const char* yaml;
    int64_t want;
  } cases[] = {
      {"cooldown_sec: 0", 300},
      {"cooldown_sec: -5", 300},
      {"cooldown_sec: 1", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.yaml).CooldownSec, c.want) << c.yaml;
  // The same fallback covers floating fields: a negative min_r2 yields the 0.5 default.
  EXPECT_EQ(mustParse("leak: {min_r2: -1}").Leak.MinR2, 0.5);
  // Contrast with cooldown_sec. The accepted-values list in ConfigLoad also loads reload_sec -1.
  EXPECT_EQ(mustParse("threat: {signature_db: {reload_sec: -3}}").Threat.SignatureDB.ReloadSec,
            -3);  // no default: kept as given
}

// The e-mail defaults (port 465, both thresholds 85) are filled only when notify.email.enabled is
// true. The notify-level switch neither triggers nor blocks this: it stays false in the first
// case, and in the second case the fields stay 0 even though notify itself is on.
TEST(ConfigDefaults, EmailDefaultsOnlyWhenEnabled) {
  Config on = mustParse("notify: {email: {enabled: true}}");
  EXPECT_EQ(on.Notify.Email.SMTPPort, 465);
  EXPECT_EQ(on.Notify.Email.CPUPercent, 85);
  EXPECT_EQ(on.Notify.Email.MemPercent, 85);
  EXPECT_FALSE(on.Notify.Enabled);
  Config off = mustParse("notify: {enabled: true, email: {enabled: false}}");
  EXPECT_EQ(off.Notify.Email.SMTPPort, 0);
  EXPECT_EQ(off.Notify.Email.CPUPercent, 0);
}

// When no output directory is given, each one is log_dir plus a fixed subdirectory, so /data/mon
// gives /data/mon/reports and /data/mon/series. An explicit report.output_dir replaces that
// derivation.
TEST(ConfigDefaults, OutputDirsFollowTheLogDir) {
  Config c = mustParse("paths: {log_dir: /data/mon}");
  EXPECT_EQ(c.Report.OutputDir, "/data/mon/reports");
  EXPECT_EQ(c.Series.OutputDir, "/data/mon/series");
  Config d = mustParse("paths: {log_dir: /data/mon}\nreport: {output_dir: /r}");
  EXPECT_EQ(d.Report.OutputDir, "/r");
}

// One document mixes flow and block maps, lists of scalars and of maps, a string-to-string map and
// an unknown top-level key. The unknown key must be ignored rather than refused, or mustParse
// would fail the test.
TEST(ConfigParse, ReadsNestedSectionsListsAndMaps) {
  Config c = mustParse(R"(
sampling: {interval_sec: 2, window_sec: 5}
collection: {java_class_histogram: true}
thresholds:
  system: {cpu_percent: 90.5, mem_percent: 80}
  process: {cpu_percent: 70, mem_percent: 40}
go_pprof_targets:
  api: http://127.0.0.1:6060
notify:
  email: {enabled: true, to: [a@x, b@x], smtp_port: 25}
threat:
  scan_dirs: [/srv]
  extra_pool_ports: [1234, 5555]
  allow_exe_prefixes: [~/.pyenv/, /opt/tools/]
services:
  - name: api
    match: comm
    pattern: api-server
    access_logs:
      - {path: /var/log/a.log, format: nginx}
      - {path: /var/log/b.log}
unknown_key: {whatever: 1}
)");
  EXPECT_EQ(c.Sampling.IntervalSec, 2);
  EXPECT_EQ(c.Sampling.WindowSec, 5);
  EXPECT_TRUE(c.Collection.JavaClassHistogram);
  // 90.5 shows that percent thresholds are read as floating values, not truncated.
  EXPECT_EQ(c.Thresholds.System.CPUPercent, 90.5);
  EXPECT_EQ(c.Thresholds.Process.MemPercent, 40);
  EXPECT_EQ(c.GoPprofTargets.at("api"), "http://127.0.0.1:6060");
  EXPECT_EQ(c.Notify.Email.To, (std::vector<std::string>{"a@x", "b@x"}));
  EXPECT_EQ(c.Notify.Email.SMTPPort, 25);
  EXPECT_EQ(c.Threat.ScanDirs, std::vector<std::string>{"/srv"});
  // Port lists are read as int64 values, which lets the range check in ConfigLoad see values
  // beyond 16 bits.
  EXPECT_EQ(c.Threat.ExtraPoolPorts, (std::vector<int64_t>{1234, 5555}));
  // A leading ~ stays literal text; the parser does no home-directory expansion.
  EXPECT_EQ(c.Threat.AllowExePrefixes, (std::vector<std::string>{"~/.pyenv/", "/opt/tools/"}));
  ASSERT_EQ(c.Services.size(), 1u);
  EXPECT_EQ(c.Services[0].Match, "comm");
  ASSERT_EQ(c.Services[0].AccessLogs.size(), 2u);
  EXPECT_EQ(c.Services[0].AccessLogs[0].Format, "nginx");
  // An access log without a format gets the empty string, not a default.
  EXPECT_EQ(c.Services[0].AccessLogs[1].Format, "");
}

// A target is kept only if both its name and its URL are present and non-empty. An entry drops out
// for a key with no value, a ~, null or "" value, or a ~ or "" key, while the other entries in the
// same map survive.
TEST(ConfigParse, NullPprofTargetsAreSkipped) {
  struct Case {
    const char* yaml;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"go_pprof_targets:\n  api:\n  web: http://127.0.0.1:6061\n",
       {{"web", "http://127.0.0.1:6061"}}},
      {"go_pprof_targets: {api: ~, web: null, db: \"\"}", {}},
      {"go_pprof_targets: {~: http://127.0.0.1:6060, \"\": http://127.0.0.1:6062}", {}},
      {"go_pprof_targets: {api: http://127.0.0.1:6060}", {{"api", "http://127.0.0.1:6060"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mustParse(c.yaml).GoPprofTargets, c.want) << c.yaml;
}

// Each document is wrong either in syntax (an unclosed flow map) or in type. The type errors are a
// word or a fraction where an integer belongs, a scalar where a map or list belongs and the
// reverse, a non-boolean word for a boolean, a top-level list, and a list or map where a string
// belongs. Every one must fail with the parse-error prefix.
TEST(ConfigParse, WrongTypesAndSyntaxFailWithTheParseError) {
  const char* bad[] = {
      "sampling:\n  interval_sec: fast\n",
      "sampling: {interval_sec: 1.5}",
      "cooldown_sec: [1]",
      "sampling: 5",
      "services: {a: 1}",
      "threat: {scan_dirs: /tmp}",
      "web: {enabled: maybe}",
      "collection: {java_class_histogram: sometimes}",
      "sampling: {interval_sec: 1",
      "- just\n- a list\n",
      "notify: {alertmanager: {url: {a: b}}}",
      "notify: {proxy: [a]}",
  };
  for (const char* y : bad) {
    auto r = Parse(y);
    ASSERT_FALSE(r.ok()) << y;
    // rfind(prefix, 0) can only return 0 when the error starts with the prefix, so this is a
    // starts-with check.
    EXPECT_EQ(r.error().rfind("解析配置失败: ", 0), 0u) << r.error();
  }
}

// url accepts either one string, which becomes a one-element list, or a list of strings. A ~ or
// missing url leaves the list empty, and the enabled flag is read independently of having any URL.
TEST(ConfigParse, AlertmanagerURLIsOneOrAList) {
  struct Case {
    const char* yaml;
    std::vector<std::string> urls;
  } cases[] = {
      {"notify: {alertmanager: {enabled: true, url: http://am:9093}}", {"http://am:9093"}},
      {"notify: {alertmanager: {url: [http://a:9093, http://b:9093]}}",
       {"http://a:9093", "http://b:9093"}},
      {"notify: {alertmanager: {url: ~}}", {}},
      {"notify: {alertmanager: {enabled: true}}", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mustParse(c.yaml).Notify.Alertmanager.URLs, c.urls) << c.yaml;
  // proxy and web.public_url are plain strings read verbatim. The empty document below shows that
  // they stay empty and that the Alertmanager switch stays off by default.
  Config c = mustParse(
      "notify: {proxy: 'http://proxy:3128', alertmanager: {enabled: true}}\n"
      "web: {public_url: 'https://vesk.web-1.example'}");
  EXPECT_TRUE(c.Notify.Alertmanager.Enabled);
  EXPECT_EQ(c.Notify.Proxy, "http://proxy:3128");
  EXPECT_EQ(c.Web.PublicURL, "https://vesk.web-1.example");
  Config d = mustParse("");
  EXPECT_FALSE(d.Notify.Alertmanager.Enabled);
  EXPECT_EQ(d.Notify.Proxy, "");
  EXPECT_EQ(d.Web.PublicURL, "");
}

// Unlike cooldown_sec, an explicit 0 is kept. Absence gives 300, and anything outside 0 to 3600
// makes Parse fail, including -1 and 1e9.
TEST(ConfigParse, HistorySecondsDefaultOffAndRange) {
  struct Case {
    const char* yaml;
    int64_t want;  // -1: the configuration is refused
  } cases[] = {
      {"", 300},
      {"incident: {history_sec: 0}", 0},  // 0 turns the recorder off, not the default
      {"incident: {history_sec: 1}", 1},
      {"incident: {history_sec: 3600}", 3600},
      {"incident: {history_sec: 3601}", -1},
      {"incident: {history_sec: -1}", -1},
      {"incident: {history_sec: 1e9}", -1},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.yaml;
      EXPECT_EQ(r.error().rfind("解析配置失败: ", 0), 0u) << r.error();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.yaml << ": " << r.error();
    EXPECT_EQ(r.value().Incident.HistorySec, c.want) << c.yaml;
  }
  auto r = Parse("incident:\n  history_sec: 99999\n");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("incident.history_sec must be between 0 and 3600"), std::string::npos)
      << r.error();
  EXPECT_NE(r.error().find("line 2"), std::string::npos) << r.error();  // where it is
}

// A missing path and a directory both fail with the read-error prefix, which keeps failures that
// happen before parsing apart from parse errors.
TEST(ConfigLoad, MissingFileIsTheReadError) {
  auto r = Load("/nonexistent/vesk.yaml");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("读取配置失败: ", 0), 0u) << r.error();
  testing::TempDir dir;
  auto d = Load(dir.path());  // a directory cannot be read as a file
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().rfind("读取配置失败: ", 0), 0u) << d.error();
}

// Values that used to crash, overflow a clock or reach a tool as a negative count
// are refused at load with the key and its range.
TEST(ConfigLoad, OutOfRangeValuesAreRefusedWithTheKeyAndItsRange) {
  // Each case pairs a document with the exact message Load must return after the fixed prefix. The
  // cases cover integers above the key's maximum (including values past 32 bits and int64's
  // maximum), negative or non-finite floats shown as NaN or +Inf, and a port list in which only
  // the offending element is named. They also cover aggregate host or user values that begin with
  // '-' or contain blanks or control characters.
  struct {
    std::string yaml, error;
  } cases[] = {
      {"sampling: {window_sec: 99999999999}",
       "sampling.window_sec is 99999999999; allowed: 1 to 3600"},
      {"sampling: {interval_sec: 3601}", "sampling.interval_sec is 3601; allowed: 1 to 3600"},
      {"collection: {total_timeout_sec: 9223372036854775807}",
       "collection.total_timeout_sec is 9223372036854775807; allowed: 1 to 3600"},
      {"collection: {top_n_processes: 4294967296}",
       "collection.top_n_processes is 4294967296; allowed: 1 to 1000"},
      {"collection: {perf_record_duration: 601}",
       "collection.perf_record_duration is 601; allowed: 1 to 600"},
      {"cooldown_sec: 604801", "cooldown_sec is 604801; allowed: 1 to 604800"},
      {"aggregate: {retry: 64}", "aggregate.retry is 64; allowed: 1 to 10"},
      {"notify: {email: {enabled: true, smtp_port: 70000}}",
       "notify.email.smtp_port is 70000; allowed: 0 to 65535"},
      {"threat: {extra_pool_ports: [3333, 65536]}",
       "threat.extra_pool_ports is 65536; allowed: 1 to 65535"},
      {"metrics: {history_size: 100000000}",
       "metrics.history_size is 100000000; allowed: 1 to 100000"},
      {"thresholds: {system: {mem_percent: -1}}",
       "thresholds.system.mem_percent is -1; allowed: a finite number from 0"},
      {"thresholds: {system: {cpu_percent: .nan}}",
       "thresholds.system.cpu_percent is NaN; allowed: a finite number from 0"},
      {"metrics: {alert: {disk_await_warn_ms: .inf}}",
       "metrics.alert.disk_await_warn_ms is +Inf; allowed: a finite number from 0"},
      {"leak: {min_r2: .inf}", "leak.min_r2 is +Inf; allowed: a finite number from 0"},
      {"aggregate: {central_user: -oProxyCommand=touch /tmp/x}",
       "aggregate.central_user must not start with '-'"},
      {"aggregate: {central_host: \"-oProxyCommand=x\"}",
       "aggregate.central_host must not start with '-'"},
      {"aggregate: {central_host: \"backup host\"}",
       "aggregate.central_host must not contain blanks or control characters"},
      {"aggregate: {central_user: \"ops\\nx\"}",
       "aggregate.central_user must not contain blanks or control characters"},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    // The same file is rewritten for every case, so each Load sees only that case's document.
    auto r = Load(dir.write("vesk.yaml", c.yaml + "\n"));
    ASSERT_FALSE(r.ok()) << c.yaml;
    EXPECT_EQ(r.error(), "invalid config: " + c.error) << c.yaml;
  }
  // The limits themselves and the values that mean "default" or "off" load.
  for (const std::string ok :
       {"sampling: {window_sec: 3600, interval_sec: 3600}", "aggregate: {retry: 10}",
        "thresholds: {process: {cpu_percent: 101}, system: {mem_percent: 0}}",
        "metrics: {alert: {disk_await_warn_ms: 1e12, zombie_max: 1000000}}",
        "collection: {top_n_processes: -5}", "threat: {signature_db: {reload_sec: -1}}",
        "aggregate: {central_host: backup-1.example, central_user: ops-x}"}) {
    // These show that the bounds are inclusive (3600, 10) and that percent and millisecond keys
    // only need a finite, non-negative number, so 101 and 1e12 pass. Negative top_n_processes and
    // reload_sec are accepted at load, and hyphens are allowed anywhere except at the start of a
    // host or user.
    auto r = Load(dir.write("vesk.yaml", ok + "\n"));
    EXPECT_TRUE(r.ok()) << ok << ": " << r.error();
  }
}

// Size is checked while reading, not only from the file's reported size. A 2 MiB file of comments
// is refused with the limit given in KiB, a file of exactly kMaxConfigBytes is accepted, and
// /dev/zero is refused once the read passes the bound.
TEST(ConfigLoad, OversizedFilesAndListsAreRefusedBeforeParsing) {
  testing::TempDir dir;
  // Two MiB of comments, which yaml-cpp would otherwise read whole.
  std::string big;
  while (big.size() < (2u << 20)) big += "# padding padding padding padding padding padding\n";
  auto r = Load(dir.write("big.yaml", big));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "读取配置失败: " + dir.file("big.yaml") + " is larger than 1024 KiB");
  // Exactly at the bound it is read.
  EXPECT_TRUE(Load(dir.write("edge.yaml", std::string(kMaxConfigBytes, '\n'))).ok());
  // A device that reports no size is cut off at the bound too.
  auto z = Load("/dev/zero");
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error(), "读取配置失败: /dev/zero is larger than 1024 KiB");

  // One alias repeated: a small file that would expand into a huge list.
  std::string aliases = "x: &log {path: /var/log/a.log}\nservices:\n";
  // 10001 aliases to one map make the access_logs list just one entry over the 10000 cap while the
  // file stays small. The cap must therefore count entries after aliases are expanded.
  aliases += "  - {name: a, pattern: a, access_logs: [";
  // The first element gets no leading comma, which yields exactly 10001 comma-separated *log
  // items.
  for (int i = 0; i < 10001; ++i) aliases += i ? ",*log" : "*log";
  aliases += "]}\n";
  auto a = Load(dir.write("alias.yaml", aliases));
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().find("access_logs has more than 10000 entries"), std::string::npos)
      << a.error();
}

// Services are tried in order and the first match wins. With match: comm the pattern is checked
// against the process name; otherwise it is sought in the command line, as "run java" matching b
// shows. An empty pattern matches nothing, and "Java" misses, so the comparison is case-sensitive.
// ResolveService returns the matched name, else the process name, else unknown.
TEST(ServiceMatching, FirstMatchWinsByCommOrCmdline) {
  Config c = mustParse(R"(
services:
  - {name: empty, pattern: ""}
  - {name: a, match: comm, pattern: java}
  - {name: b, pattern: java}
)");
  struct Case {
    const char* comm;
    const char* cmdline;
    const char* match;  // "" = none
    const char* resolved;
  } cases[] = {
      {"java", "/usr/bin/java -jar x", "a", "a"},
      {"bash", "bash -c java", "b", "b"},
      {"Java", "python", "", "Java"},
      {"", "", "", "unknown"},
      {"", "run java", "b", "b"},
  };
  for (const auto& k : cases) {
    auto [name, ok] = c.MatchService(k.comm, k.cmdline);
    // ok must be true exactly when a service name is expected, and the name must be empty when it
    // is false.
    EXPECT_EQ(ok, std::string(k.match) != "") << k.comm << "|" << k.cmdline;
    EXPECT_EQ(name, k.match);
    EXPECT_EQ(c.ResolveService(k.comm, k.cmdline), k.resolved);
  }
}

// The example configuration in the source tree must load. Apart from its own log directory, the
// sampled keys must equal what an empty document gives.
TEST(ConfigExample, TheBundledExampleLoads) {
  auto r = Load(std::string(VESK_SOURCE_DIR) + "/config/vesk.example.yaml");
  ASSERT_TRUE(r.ok()) << r.error();
  Config example = r.value();
  Config defaults = mustParse("");
  // Every key but the demo's own choices carries its default.
  EXPECT_EQ(example.Paths.LogDir, "demo/log");
  EXPECT_EQ(example.CooldownSec, defaults.CooldownSec);
  EXPECT_EQ(example.Incident.HistorySec, defaults.Incident.HistorySec);
  EXPECT_EQ(example.Collection.JavaClassHistogram, defaults.Collection.JavaClassHistogram);
  EXPECT_EQ(example.Metrics.Alert.FDUsageMaxPct, defaults.Metrics.Alert.FDUsageMaxPct);
  EXPECT_EQ(example.Threat.ScanDirs, defaults.Threat.ScanDirs);
  EXPECT_EQ(example.Web.Addr, defaults.Web.Addr);
}

}  // namespace
}  // namespace vesk::config
