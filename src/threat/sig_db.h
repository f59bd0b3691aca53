#pragma once

// The signature database: file hashes and byte patterns loaded from a directory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vesk::threat {

// Sizes of the loaded tables. JSON: {"md5":..,"sha256":..,"patterns":..,"files":..}.
struct DBCounts {
  int64_t MD5 = 0;
  int64_t SHA256 = 0;
  int64_t Patterns = 0;
  int64_t Files = 0;  // files read by the last successful load, whatever their content

  void write(json::Writer& w) const;
  std::string ToJSON() const;
  bool operator==(const DBCounts&) const = default;
};

struct SigMeta {
  std::string name;
  int64_t size = 0;  // file size the hash applies to; 0 = any size
};

// A run of bytes; mask[i] true = any byte at that position (b[i] is then 0).
struct Segment {
  std::vector<uint8_t> b;
  std::vector<bool> mask;
};

struct Pattern {
  std::string name;
  std::vector<Segment> segs;  // at least one, each non-empty
};

struct HashLine {
  std::string hash;  // lower-case hex, 32 or 64 digits
  std::string name;
  int64_t size = 0;
};

// "hash:size:name" (ClamAV .hdb/.hsb) or "hash  name" (checksum tools). Comments,
// blank lines and anything but 32 or 64 hex digits are rejected.
std::optional<HashLine> parseHashLine(std::string_view line);
// "name:target:offset:hexsig[:...]"; the target type and offset are ignored.
std::optional<Pattern> parseNdbLine(std::string_view line);
// Hex text with "??" single-byte wildcards and "*" gaps of any length.
std::optional<std::vector<Segment>> parseHexToSegments(std::string_view hex);
std::optional<Segment> parseHexPart(std::string_view piece);

// A pattern is loaded only when some segment has a run of at least this many
// fixed bytes: the search of a segment looks for its longest run first, and a run
// of one or two bytes hits nearly everywhere in a large file.
inline constexpr size_t kMinAnchorBytes = 4;
// The longest run of fixed (non-wildcard) bytes over all segments.
size_t longestFixedRun(const std::vector<Segment>& segs);

// Pattern matching of one file stops after this much CPU time of the scanning
// thread; the file is then skipped. CPU time rather than wall time, so that a busy
// host does not make files skip that a quiet one would match.
inline constexpr std::chrono::milliseconds kPatternTimeBudget{5000};
// A point in the calling thread's CPU time (CLOCK_THREAD_CPUTIME_ID).
using Deadline = std::chrono::nanoseconds;
Deadline threadCPUTime();

// The leftmost match of seg at or after from, or npos.
size_t indexSegment(std::string_view data, size_t from, const Segment& seg);
// Every segment in order, without overlap, any gap (zero included) between them.
bool matchPattern(std::string_view data, const std::vector<Segment>& segs);
enum class PatternResult { Match, NoMatch, TimedOut };
// The same, giving up once the calling thread's CPU time reaches deadline.
PatternResult matchPattern(std::string_view data, const std::vector<Segment>& segs,
                           Deadline deadline);

struct SigMatch {
  std::string name;
  std::string kind;  // "md5", "sha256" or "pattern"; empty when not found
  bool found = false;
  bool timedOut = false;  // pattern matching ran out of time; not found
};

// An in-memory signature set loaded from one directory of text files:
// *.hsb / *.sha256 hold SHA-256 hash lines, *.ndb byte patterns, any other file
// MD5 or SHA-256 hash lines. Patterns without a run of kMinAnchorBytes fixed bytes
// are refused (logged once per file and name). Thread-safe: a scan takes the
// current tables under a short lock and matches without it, so a Load (which builds
// its tables unlocked and swaps them in) never waits for a scan.
class SigDB {
 public:
  // Empty; nothing is read. budget bounds the pattern matching of one file.
  explicit SigDB(std::string path, std::chrono::milliseconds budget = kPatternTimeBudget);
  SigDB(const SigDB&) = delete;
  SigDB& operator=(const SigDB&) = delete;

  // Replaces all tables with the directory's content; when the directory cannot
  // be listed returns the error and keeps the previous tables.
  Status Load();
  DBCounts Counts() const;
  bool Empty() const;
  const std::string& path() const { return path_; }

  // Matches one regular file (links followed) of at most limit bytes (<= 0: any).
  SigMatch ScanFile(const std::string& path, int64_t limit) const;
  // The same for a file already open.
  SigMatch ScanFd(int fd, int64_t limit) const;
  // MD5 (when that table is not empty), then SHA-256, then patterns in load order
  // until the time budget is spent (timedOut).
  SigMatch ScanBytes(std::string_view contents) const;

 private:
  struct Tables {
    std::unordered_map<std::string, SigMeta> md5s;
    std::unordered_map<std::string, SigMeta> sha256s;
    std::vector<Pattern> patterns;
    DBCounts counts;
  };
  std::shared_ptr<const Tables> tables() const;

  std::string path_;
  std::chrono::milliseconds budget_;
  mutable std::mutex mu_;  // guards tables_ (the pointer only) and refusedLogged_
  std::shared_ptr<const Tables> tables_;
  std::set<std::string> refusedLogged_;  // "<file>\n<name>" of refused patterns
};

}  // namespace vesk::threat
