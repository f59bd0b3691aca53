#pragma once

// Incremental access-log reading and request-line parsing.

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace vesk::reporter {

// One parsed request.
struct Record {
  std::string Method;
  std::string Path;       // after NormalizePath
  int64_t Status = 0;     // 0 when the status text is not an integer
  double DurationMs = 0;  // 0 when absent or unreadable
};

// The line layouts, selected by the exact (case-sensitive) format word.
inline constexpr std::string_view kFormatGin = "gin";      // also the empty word
inline constexpr std::string_view kFormatBar = "bar";      // bar-separated fields
inline constexpr std::string_view kFormatNginx = "nginx";  // combined + $request_time
inline constexpr std::string_view kFormatRegex = "regex";  // the entry's own pattern

// Reads at most this many bytes per ReadNew call.
inline constexpr int64_t kMaxReadBytes = 52428800;

// Parses one line; nullopt when it does not match (or the format names no layout,
// or the format is regex and customRe is null).
std::optional<Record> ParseLine(std::string_view line, std::string_view format,
                                const re2::RE2* customRe);

// Rewrites identifiers in the part before the first '?': UUIDs to /:uuid, runs
// of 32+ hex digits to /:hash, then runs of 2+ digits to /:id. The query stays.
std::string NormalizePath(std::string_view path);

// Milliseconds of a number in the unit s, ms, us/µs or ns (others: unchanged);
// 0 when the number does not read.
double durToMs(std::string_view number, std::string_view unit);
// durToMs for a Go duration that may lead with hours and minutes ("1h2m3.5" with the
// unit "s"); hours or minutes before another unit do not read (0).
double goDurToMs(std::string_view number, std::string_view unit);

// Group name -> matched text (empty for a group that took no part); nullopt when
// the pattern does not match the line.
std::optional<std::map<std::string, std::string>> namedGroups(const re2::RE2& pattern,
                                                              std::string_view line);

int64_t atoiSafe(std::string_view text);
std::string orDefault(std::string_view text, std::string_view fallback);

// Compiles a user pattern quietly; null when it does not compile.
std::shared_ptr<const re2::RE2> compileUserPattern(const std::string& pattern);

// The persisted position of one tracker.
struct trackerState {
  std::string LogPath;
  int64_t Offset = 0;
  uint64_t Inode = 0;
};

// Follows one access log. Not thread-safe: the owner serialises all calls.
class LogTracker {
 public:
  // Applies the gin default, compiles regex for the regex format (a pattern that
  // does not compile makes every line unparseable), and loads or initialises the
  // state file "<stateDir>/logstate-<16 hex of md5(logPath)>.json". A log first
  // seen with no state file is consumed from its current end.
  LogTracker(std::string stateDir, std::string logPath, std::string format,
             const std::string& regex);

  // The records of the lines appended since the previous call, in file order.
  // Reads at most kMaxReadBytes; restarts at 0 after an inode change or when the
  // file became shorter than the offset. The state file is saved before parsing.
  // Only a regular file is read: a named pipe, a device or a symbolic link at the
  // path gives nothing (warned about once until a regular file is back), and the
  // open never blocks.
  std::vector<Record> ReadNew();

  const std::string& statePath() const { return statePath_; }
  const trackerState& state() const { return state_; }
  // True when the last ReadNew stopped at kMaxReadBytes (more may be waiting).
  bool lastReadFull() const { return lastReadFull_; }

  // "logstate-" + first 16 hex digits of md5(logPath) + ".json".
  static std::string stateFileName(const std::string& logPath);

 private:
  void loadOrInit();
  void save() const;
  // The log opened for reading with its status, or -1 (missing, or refused).
  int openLog(struct stat& st);
  void refuse(const char* what);

  std::string stateDir_;
  std::string logPath_;
  std::string format_;
  std::shared_ptr<const re2::RE2> customRe_;
  std::string statePath_;
  trackerState state_;
  int kind_;  // resolved layout of format_
  bool lastReadFull_ = false;
  bool refused_ = false;  // the refusal was warned about
};

std::unique_ptr<LogTracker> NewLogTracker(const std::string& stateDir, const std::string& logPath,
                                          const std::string& format, const std::string& regex);

}  // namespace vesk::reporter
