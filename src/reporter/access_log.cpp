/*
 * Turns access-log lines into Records (status, duration in milliseconds, method, and a path with
 * identifiers folded into placeholders) and follows one log file across calls. The format name
 * picks one of three built-in patterns or a user regex with named groups. LogTracker keeps the
 * read offset and inode of its log in a JSON state file. It opens the log without following links
 * and restarts from zero when the inode changes or the file shrinks. Each ReadNew reads at most
 * kMaxReadBytes, saves the new position, then parses each newline-separated line of that chunk.
 */
#include "reporter/access_log.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/json.h"
#include "logging/logging.h"

namespace vesk::reporter {

namespace {

enum Kind { kGin, kBar, kNginx, kRegex, kUnknown };

// An empty format means gin. An unknown name maps to kUnknown, for which every line parses to
// nothing.
Kind kindOf(std::string_view format) {
  if (format.empty() || format == kFormatGin) return kGin;
  if (format == kFormatBar) return kBar;
  if (format == kFormatNginx) return kNginx;
  if (format == kFormatRegex) return kRegex;
  return kUnknown;
}

// A built-in pattern with the indexes of its groups. The built-in patterns match
// bytes (Latin-1 mode): every construct in them is byte-safe, so lines holding
// any bytes, valid UTF-8 or not, are matched as they are.
struct Builtin {
  // Group indexes are looked up once at construction. A name the pattern lacks gets -1, as unit
  // does in the nginx pattern.
  explicit Builtin(const char* pattern) : re(pattern, latin1()) {
    const auto& names = re.NamedCapturingGroups();
    auto idx = [&](const char* n) {
      auto it = names.find(n);
      return it == names.end() ? -1 : it->second;
    };
    status = idx("status");
    dur = idx("dur");
    unit = idx("unit");
    method = idx("method");
    path = idx("path");
    groups = re.NumberOfCapturingGroups();
  }
  // Turning off log errors keeps RE2 from writing to its own log when a pattern fails.
  static RE2::Options latin1() {
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  RE2 re;
  int status, dur, unit, method, path, groups;
};

// The three built-in patterns, compiled once and shared by every parse.
struct Patterns {
  Builtin gin{
      R"re(\[GIN\][^|]*\|\s*(?P<status>\d+)\s*\|\s*(?P<dur>(?:\d+h)?(?:\d+m)?[\d.]+)(?P<unit>µs|us|ms|s|ns)\s*\|\s*\S+\s*\|\s*(?P<method>\S+)\s+"(?P<path>[^"]+)")re"};
  Builtin bar{
      R"re(\|\s*\S+\s*\|\s*(?P<status>\d+)\s*\|\s*(?P<dur>[\d.]+)\s*(?P<unit>µs|us|ms|s|ns)\s*\|\s*(?P<method>\S+)\s*\|\s*(?P<path>\S+))re"};
  Builtin nginx{
      R"xx("(?P<method>\S+)\s+(?P<path>\S+)\s+HTTP/[^"]+"\s+(?P<status>\d+)\s+\d+\s+"[^"]*"\s+"[^"]*"(?:\s+(?P<dur>[\d.]+))?)xx"};
};

// A function-local static: built on first call, with initialisation made thread-safe by the
// language, and reused afterwards.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

std::string_view sv(const re2::StringPiece& p) { return {p.data(), p.size()}; }

// A float read the way the log writes it; false when it does not read or is not finite.
bool readFloat(std::string_view s, double& out) {
  if (s.empty()) return false;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (*b == '+') ++b;
  double v = 0;
  auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc() || r.ptr != e || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::optional<Record> parseBuiltin(const Builtin& p, Kind kind, std::string_view line) {
  // Room for the whole match plus up to seven groups; a pattern with more groups matches nothing
  // rather than overrunning g. n counts group 0, so it is 6 for the gin pattern's five groups.
  constexpr int kMaxGroups = 8;
  re2::StringPiece g[kMaxGroups];
  int n = p.groups + 1;
  if (n > kMaxGroups) return std::nullopt;
  if (!p.re.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED, g,
                  n))
    return std::nullopt;
  Record r;
  r.Status = atoiSafe(sv(g[p.status]));
  // nginx has no unit group and an optional duration in seconds. An absent or unreadable value
  // leaves DurationMs at its default; 0.123 becomes 123 ms.
  if (kind == kNginx) {
    double v = 0;
    // A number that reads but overflows in milliseconds counts as unreadable.
    if (!g[p.dur].empty() && readFloat(sv(g[p.dur]), v) && std::isfinite(v * 1000))
      r.DurationMs = v * 1000;
  } else {
    // Gin and bar durations carry a unit and may carry h/m prefixes, so they go through goDurToMs.
    r.DurationMs = goDurToMs(sv(g[p.dur]), sv(g[p.unit]));
  }
  r.Method.assign(g[p.method].data(), g[p.method].size());
  r.Path = NormalizePath(sv(g[p.path]));
  return r;
}

// User patterns name their groups status, duration_ms, method and path, and any of them may be
// missing. Status then falls back to 0 through atoiSafe, method and path to "?", and the duration
// is taken as milliseconds exactly as written.
std::optional<Record> parseCustom(const RE2& re, std::string_view line) {
  auto groups = namedGroups(re, line);
  if (!groups) return std::nullopt;
  auto get = [&](const char* name) -> std::string_view {
    auto it = groups->find(name);
    return it == groups->end() ? std::string_view() : std::string_view(it->second);
  };
  Record r;
  r.Status = atoiSafe(get("status"));
  double v = 0;
  if (readFloat(get("duration_ms"), v)) r.DurationMs = v;
  r.Method = orDefault(get("method"), "?");
  r.Path = NormalizePath(orDefault(get("path"), "?"));
  return r;
}

std::optional<Record> parseKind(Kind kind, std::string_view line, const RE2* customRe) {
  const Patterns& p = patterns();
  switch (kind) {
    case kGin:
      return parseBuiltin(p.gin, kind, line);
    case kBar:
      return parseBuiltin(p.bar, kind, line);
    case kNginx:
      return parseBuiltin(p.nginx, kind, line);
    case kRegex:
      // A regex format whose pattern was empty or did not compile has no customRe, so every line
      // is dropped.
      if (!customRe) return std::nullopt;
      return parseCustom(*customRe, line);
    default:
      return std::nullopt;
  }
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// True when some rewrite can apply: each needs '/' followed by two digits or by
// eight hex digits.
bool mayRewrite(std::string_view s) {
  // Only the eight characters after each '/' are inspected. That is enough to rule out every
  // rewrite, since a uuid and a hash both begin with eight hex digits.
  for (size_t i = s.find('/'); i != std::string_view::npos; i = s.find('/', i + 1)) {
    if (i + 2 < s.size() && isDigit(s[i + 1]) && isDigit(s[i + 2])) return true;
    size_t run = 0;
    while (run < 8 && i + 1 + run < s.size() && isHex(s[i + 1 + run])) ++run;
    if (run == 8) return true;
  }
  return false;
}

// True when s[i..] holds the shape 8-4-4-4-12 of hexadecimal digits.
bool uuidAt(std::string_view s, size_t i) {
  static constexpr int groups[] = {8, 4, 4, 4, 12};
  // A uuid takes 36 characters, 32 hex digits and 4 dashes; a shorter remainder fails before any
  // character is read.
  if (i + 36 > s.size()) return false;
  for (int g = 0; g < 5; ++g) {
    for (int k = 0; k < groups[g]; ++k)
      if (!isHex(s[i++])) return false;
    if (g < 4 && s[i++] != '-') return false;
  }
  return true;
}

std::string rewriteUuids(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '/' && uuidAt(s, i + 1)) {
      out += "/:uuid";
      // 37 skips the slash plus the 36 characters of the uuid.
      i += 37;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Replaces every '/' followed by at least min characters of the class (the
// whole run) by the replacement.
std::string rewriteRuns(std::string_view s, bool (*inClass)(char), size_t min,
                        std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '/') {
      size_t run = 0;
      while (i + 1 + run < s.size() && inClass(s[i + 1 + run])) ++run;
      // The run is the whole stretch of class characters after the slash. With digits and min 2,
      // "/12345/x" becomes "/:id/x" and "/1a" is copied unchanged. A character after the run is
      // kept, so "/12ab" becomes "/:idab".
      if (run >= min) {
        out += replacement;
        i += 1 + run;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

}  // namespace

// Returns 0 for empty text, a bare sign, trailing characters or a value outside int64. The sign is
// handled here because from_chars on an unsigned type accepts none.
int64_t atoiSafe(std::string_view text) {
  int64_t v = 0;
  if (text.empty()) return 0;
  const char* b = text.data();
  const char* e = text.data() + text.size();
  bool neg = false;
  if (*b == '+' || *b == '-') {
    neg = *b == '-';
    ++b;
  }
  if (b == e || !isDigit(*b)) return 0;
  uint64_t u = 0;
  auto r = std::from_chars(b, e, u);
  if (r.ec != std::errc() || r.ptr != e) return 0;
  if (neg) {
    // INT64_MIN's magnitude is one more than INT64_MAX, so "-9223372036854775808" is accepted.
    // Negating in unsigned arithmetic, then casting, gives the minimum without a signed negation.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) return 0;
    v = static_cast<int64_t>(0 - u);
  } else {
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return 0;
    v = static_cast<int64_t>(u);
  }
  return v;
}

std::string orDefault(std::string_view text, std::string_view fallback) {
  return std::string(text.empty() ? fallback : text);
}

// Unreadable numbers give 0. A unit not listed falls through, and the number is then taken as
// milliseconds already.
double durToMs(std::string_view number, std::string_view unit) {
  double v = 0;
  if (!readFloat(number, v)) return 0;
  // A number that reads but overflows in milliseconds counts as unreadable.
  if (unit == "s") return std::isfinite(v * 1000) ? v * 1000 : 0;
  if (unit == "ms") return v;
  if (unit == "us" || unit == "\xC2\xB5s") return v / 1000;
  if (unit == "ns") return v / 1000000;
  return v;
}

// Hour and minute prefixes are accepted only with unit s: "1m30.5" with unit s gives 60000 + 30500
// = 90500 ms. 'h' is looked for first, then 'm' in what remains. A prefix with another unit, an
// unreadable part or a non-finite total gives 0.
double goDurToMs(std::string_view number, std::string_view unit) {
  double ms = 0;
  for (auto [mark, scale] : {std::pair{'h', 3600000.0}, {'m', 60000.0}}) {
    size_t at = number.find(mark);
    if (at == std::string_view::npos) continue;
    double v = 0;
    if (unit != "s" || !readFloat(number.substr(0, at), v)) return 0;
    ms += v * scale;
    number.remove_prefix(at + 1);
  }
  double seconds = 0;
  // The remainder must read as a number on its own before durToMs converts it.
  if (!readFloat(number, seconds)) return 0;
  double total = ms + durToMs(number, unit);
  return std::isfinite(total) ? total : 0;
}

std::string NormalizePath(std::string_view path) {
  size_t q = path.find('?');
  std::string_view head = path.substr(0, q);
  // Only the part before '?' is rewritten, and the query is appended back untouched, so
  // "/users/42?page=10" becomes "/users/:id?page=10". A path that cannot match is returned as it
  // was.
  if (!mayRewrite(head)) return std::string(path);
  // Three passes, each over the result of the previous one, with the semantics
  // of a global regex replacement (leftmost matches, no overlap):
  //   /[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12} -> /:uuid
  //   /[0-9a-fA-F]{32,} -> /:hash
  //   /\d{2,}            -> /:id
  std::string a = rewriteUuids(head);
  // The order matters. A uuid starting with digits would otherwise lose its first group to the
  // /:id pass, and a 32-digit run would become /:id instead of /:hash.
  std::string b = rewriteRuns(a, isHex, 32, "/:hash");
  std::string out = rewriteRuns(b, isDigit, 2, "/:id");
  if (q != std::string_view::npos) out.append(path.substr(q));
  return out;
}

// Group 0 is the whole match, hence n + 1 slots; n is negative only for a pattern that did not
// compile. A named group that took no part in the match has no data and is stored as an empty
// string, so every named group is a key.
std::optional<std::map<std::string, std::string>> namedGroups(const RE2& pattern,
                                                              std::string_view line) {
  int n = pattern.NumberOfCapturingGroups();
  if (n < 0) return std::nullopt;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n) + 1);
  if (!pattern.Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), RE2::UNANCHORED,
                     g.data(), n + 1))
    return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& [name, index] : pattern.NamedCapturingGroups()) {
    const re2::StringPiece& piece = g[static_cast<size_t>(index)];
    out[name] = piece.data() ? std::string(piece.data(), piece.size()) : std::string();
  }
  return out;
}

std::optional<Record> ParseLine(std::string_view line, std::string_view format,
                                const RE2* customRe) {
  return parseKind(kindOf(format), line, customRe);
}

// User patterns keep RE2's default UTF-8 encoding, unlike the Latin-1 built-ins. An invalid
// pattern yields null, and a tracker holding null parses nothing.
std::shared_ptr<const RE2> compileUserPattern(const std::string& pattern) {
  RE2::Options o;
  o.set_log_errors(false);
  auto re = std::make_shared<const RE2>(pattern, o);
  if (!re->ok()) return nullptr;
  return re;
}

// Takes 16 hex characters of the MD5 of the path, so each log path gets its own state file and the
// same path finds it again after a restart.
std::string LogTracker::stateFileName(const std::string& logPath) {
  return "logstate-" + base::md5Hex(logPath).substr(0, 16) + ".json";
}

LogTracker::LogTracker(std::string stateDir, std::string logPath, std::string format,
                       const std::string& regex)
    : stateDir_(std::move(stateDir)), logPath_(std::move(logPath)), format_(std::move(format)) {
  // An empty format is stored as gin, so the kind and any later use of format_ agree.
  if (format_.empty()) format_ = std::string(kFormatGin);
  kind_ = kindOf(format_);
  if (kind_ == kRegex && !regex.empty()) customRe_ = compileUserPattern(regex);
  statePath_ = base::joinPath(stateDir_, stateFileName(logPath_));
  loadOrInit();
}

// An existing state file is taken as it is. Text that is not a JSON object leaves the state
// untouched but still returns, so nothing is rewritten until the next save. Without a state file,
// a regular log starts at its current size, so lines already present are never reported, and that
// position is saved at once. A missing log saves nothing.
void LogTracker::loadOrInit() {
  auto text = base::readFile(statePath_);
  if (text) {
    auto j = json::parse(*text);
    if (j && j->is_object()) {
      state_.LogPath = json::getString(*j, "log_path");
      state_.Offset = json::getInt(*j, "offset");
      auto it = j->find("inode");
      // Only an unsigned JSON number is taken as the inode.
      if (it != j->end() && it->is_number_unsigned()) state_.Inode = it->get<uint64_t>();
      // A negative offset can never be sought to; start over instead of sticking.
      if (state_.Offset < 0) state_.Offset = 0;
    }
    return;
  }
  struct stat st {};
  if (::lstat(logPath_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  state_ =
      trackerState{logPath_, static_cast<int64_t>(st.st_size), static_cast<uint64_t>(st.st_ino)};
  save();
}

void LogTracker::save() const {
  // Failures are silent: an unwritable directory or a failed replace keeps the previous file.
  // After a restart, reading then resumes from the last position that was saved.
  if (!base::mkdirAll(stateDir_, base::kPrivateDir).ok()) return;
  json::Writer w;
  w.beginObject()
      .field("log_path", state_.LogPath)
      .field("offset", state_.Offset)
      .field("inode", state_.Inode)
      .endObject();
  (void)base::atomicReplace(statePath_, w.str());
}

int LogTracker::openLog(struct stat& st) {
  // Non-blocking so a named pipe at the path cannot hold the open, no link
  // followed, and the kind checked on the descriptor itself: only a regular file
  // is read.
  int fd = ::open(logPath_.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // O_NOFOLLOW makes open fail with ELOOP when the final path component is a symbolic link.
    // Other failures, such as a missing file, return without a warning.
    if (errno == ELOOP) refuse("a symbolic link");
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    refuse(S_ISFIFO(st.st_mode) ? "a named pipe" : "not a regular file");
    ::close(fd);
    return -1;
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // plain reads from here
  // A successful open re-arms refuse, so a log that turns bad again is warned about once more.
  refused_ = false;
  return fd;
}

void LogTracker::refuse(const char* what) {
  // Warns once per unbroken run of refusals.
  if (refused_) return;
  refused_ = true;
  logging::Warnf("access log %s is %s, skipped", logPath_, std::string(what));
}

std::vector<Record> LogTracker::ReadNew() {
  std::vector<Record> out;
  lastReadFull_ = false;
  // A missing or refused log leaves the state as it is.
  struct stat fst {};
  int fd = openLog(fst);
  if (fd < 0) return out;
  // The descriptor's own inode and size decide (rotation may replace the path).
  if (static_cast<uint64_t>(fst.st_ino) != state_.Inode) state_.Offset = 0;
  if (static_cast<int64_t>(fst.st_size) < state_.Offset) state_.Offset = 0;
  // Rotation gives a new inode and truncation a smaller size, and both restart at 0. For example,
  // offset 5000 with a file now 1200 bytes long is read from the start.
  if (::lseek(fd, state_.Offset, SEEK_SET) < 0) {
    ::close(fd);
    return out;
  }
  int64_t want = static_cast<int64_t>(fst.st_size) - state_.Offset;
  // At most kMaxReadBytes are read per call; the rest waits for later calls. lastReadFull_ tells
  // the caller the cap was reached.
  if (want > kMaxReadBytes) want = kMaxReadBytes;
  if (want < 0) want = 0;
  std::unique_ptr<char[]> buf;
  ssize_t got = 0;
  if (want > 0) {
    buf.reset(new char[static_cast<size_t>(want)]);
    do {
      // A single read, retried only on EINTR. A short read just advances the offset by what
      // arrived, and an error counts as nothing read.
      got = ::read(fd, buf.get(), static_cast<size_t>(want));
    } while (got < 0 && errno == EINTR);
    if (got < 0) got = 0;
  }
  lastReadFull_ = got == kMaxReadBytes;
  // The new offset and inode are saved before parsing, so the next call continues right after the
  // bytes read here.
  state_.Offset += got;
  state_.Inode = static_cast<uint64_t>(fst.st_ino);
  state_.LogPath = logPath_;
  save();
  std::string_view chunk(buf.get(), static_cast<size_t>(got));
  size_t start = 0;
  // Each line ended by a newline is parsed with the tracker's format, and empty lines are skipped.
  // Text after the last newline is parsed as a line too.
  while (start < chunk.size()) {
    size_t nl = chunk.find('\n', start);
    size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    if (end > start) {
      if (auto r = parseKind(static_cast<Kind>(kind_), chunk.substr(start, end - start),
                             customRe_.get()))
        out.push_back(std::move(*r));
    }
    start = end + 1;
  }
  ::close(fd);
  return out;
}

// Convenience factory returning a heap-allocated tracker built with the same arguments.
std::unique_ptr<LogTracker> NewLogTracker(const std::string& stateDir, const std::string& logPath,
                                          const std::string& format, const std::string& regex) {
  return std::make_unique<LogTracker>(stateDir, logPath, format, regex);
}

}  // namespace vesk::reporter
