/*
 * Loads hash and byte-pattern signatures from one directory and matches file contents against
 * them. Load parses each readable non-directory entry, outside the lock: .ndb lines become
 * wildcard segment lists, refused when no fixed run is long enough, and other files' lines go into
 * MD5 and SHA-256 maps. It then swaps the finished tables in under the mutex. A scan copies the
 * current tables pointer under that lock and tries MD5, then SHA-256, then each pattern against a
 * thread CPU-time deadline. A pattern matches when its segments occur in order without overlap;
 * each segment is found by searching its longest fixed run with memmem and checking its other
 * fixed bytes.
 */
#include "threat/sig_db.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "base/crypto.h"
#include "base/fs.h"
#include "base/strings.h"
#include "logging/logging.h"
#include "threat/file_read.h"

namespace vesk::threat {

namespace {

// An empty view passes; parseHashLine checks the length before relying on this.
bool isHex(std::string_view s) {
  for (char c : s) {
    bool digit = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!digit) return false;
  }
  return true;
}

// -1 makes parseHexPart reject the pair.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lines split at '\n' (a final piece without one included).
template <class F>
void forEachLine(std::string_view text, F&& f) {
  size_t start = 0;
  // Using <= gives a trailing empty piece, so "a\nb\n" yields "a", "b", "". The parsers drop blank
  // lines.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      f(text.substr(start));
      break;
    }
    f(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string extensionOf(const std::string& name) {
  // The extension keeps its dot and is lower-cased, so "x.NDB" gives ".ndb". A name without a dot
  // gives "".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  return base::toLower(std::string_view(name).substr(dot));
}

// The longest run of fixed (non-wildcard) bytes: its offset and length.
std::pair<size_t, size_t> anchorOf(const Segment& seg) {
  size_t bestOff = 0, bestLen = 0;
  size_t i = 0, n = seg.b.size();
  while (i < n) {
    if (seg.mask[i]) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < n && !seg.mask[i]) ++i;
    // The comparison is strict, so ties keep the first run. For fixed,fixed,wild,fixed,fixed the
    // result is offset 0, length 2.
    if (i - start > bestLen) {
      bestOff = start;
      bestLen = i - start;
    }
  }
  return {bestOff, bestLen};
}

// Anchor hits verified between two looks at the clock.
constexpr size_t kHitsPerClockCheck = 1024;

// The leftmost match of seg at or after from (npos when none); timedOut is set and
// npos returned once the deadline has passed.
size_t indexSegmentUntil(std::string_view data, size_t from, const Segment& seg,
                         const Deadline* deadline, bool& timedOut) {
  size_t n = seg.b.size();
  // This also guards the unsigned subtraction on the next check and below.
  if (n == 0 || from > data.size() || data.size() - from < n) return std::string_view::npos;
  auto [off, len] = anchorOf(seg);
  // Only wildcards: the length check above already guarantees n bytes at from.
  if (len == 0) return from;  // only wildcards: any n bytes do
  std::string anchor(seg.b.begin() + static_cast<ptrdiff_t>(off),
                     seg.b.begin() + static_cast<ptrdiff_t>(off + len));
  // An anchor hit is verified on the other fixed bytes only.
  std::vector<uint32_t> others;
  for (size_t i = 0; i < n; ++i)
    if (!seg.mask[i] && (i < off || i >= off + len)) others.push_back(static_cast<uint32_t>(i));
  // Anchor hits are searched where the whole segment still fits.
  size_t lo = from + off;
  // Example: n=10, off=2, len=4, size 100, from 0 gives lo=2 and hi=96. The last possible anchor
  // starts at 92, so the segment spans 90..100.
  size_t hi = data.size() - (n - off - len);  // end of the range the anchor may occupy
  size_t hits = 0;
  while (lo + len <= hi) {
    // Because of short-circuiting, hits is counted only when a deadline is given. The clock is
    // read once every 1024 candidates.
    if (deadline && ++hits % kHitsPerClockCheck == 0 && threadCPUTime() >= *deadline) {
      timedOut = true;
      return std::string_view::npos;
    }
    // The search is limited to hi-lo bytes, so any hit leaves room for the segment's tail.
    const void* hit = ::memmem(data.data() + lo, hi - lo, anchor.data(), len);
    if (hit == nullptr) return std::string_view::npos;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    // at >= lo >= from+off, so start never precedes from.
    size_t start = at - off;
    bool ok = true;
    for (uint32_t i : others) {
      if (static_cast<uint8_t>(data[start + i]) != seg.b[i]) {
        ok = false;
        break;
      }
    }
    if (ok) return start;
    // Retrying one byte past the hit keeps overlapping anchor occurrences reachable.
    lo = at + 1;
  }
  return std::string_view::npos;
}

PatternResult matchUntil(std::string_view data, const std::vector<Segment>& segs,
                         const Deadline* deadline) {
  size_t pos = 0;
  for (const auto& seg : segs) {
    bool timedOut = false;
    size_t at = indexSegmentUntil(data, pos, seg, deadline, timedOut);
    if (timedOut) return PatternResult::TimedOut;
    if (at == std::string_view::npos) return PatternResult::NoMatch;
    // The next segment may begin right after this one ends. Taking the leftmost occurrence of each
    // segment is enough, because any gap is allowed.
    pos = at + seg.b.size();
  }
  return PatternResult::Match;
}

}  // namespace

void DBCounts::write(json::Writer& w) const {
  w.beginObject()
      .field("md5", MD5)
      .field("sha256", SHA256)
      .field("patterns", Patterns)
      .field("files", Files)
      .endObject();
}

std::string DBCounts::ToJSON() const {
  json::Writer w;
  write(w);
  return w.take();
}

std::optional<HashLine> parseHashLine(std::string_view line) {
  line = base::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  HashLine out;
  std::string_view hash;
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    // hash, white space, name: only the first two fields matter.
    auto isSpace = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t end = 0;
    while (end < line.size() && end <= 64 && !isSpace(line[end])) ++end;
    if (end != 32 && end != 64) return std::nullopt;  // too short or too long for a hash
    hash = line.substr(0, end);
    size_t start = end;
    while (start < line.size() && isSpace(line[start])) ++start;
    end = start;
    while (end < line.size() && !isSpace(line[end])) ++end;
    // Only the first whitespace-free token after the hash becomes the name.
    out.name = std::string(line.substr(start, end - start));
  } else {
    hash = base::trim(line.substr(0, colon));
    std::string_view rest = line.substr(colon + 1);
    size_t next = rest.find(':');
    int64_t size = 0;
    // A missing or unparsable size leaves 0, meaning any size.
    if (base::parseInt(base::trim(rest.substr(0, next)), size)) out.size = size;
    if (next != std::string_view::npos) {
      rest = rest.substr(next + 1);
      // The name is the third field, up to any further colon.
      out.name = std::string(base::trim(rest.substr(0, rest.find(':'))));
    }
  }
  if ((hash.size() != 32 && hash.size() != 64) || !isHex(hash)) return std::nullopt;
  out.hash = base::toLower(hash);
  // Example: hash "0123456789abcdef..." gives the default name "malware:0123456789ab".
  if (out.name.empty()) out.name = "malware:" + out.hash.substr(0, 12);
  return out;
}

std::optional<Segment> parseHexPart(std::string_view piece) {
  // Digits come in pairs, so odd lengths are rejected.
  if (piece.size() % 2 != 0) return std::nullopt;
  Segment seg;
  seg.b.reserve(piece.size() / 2);
  seg.mask.reserve(piece.size() / 2);
  for (size_t i = 0; i < piece.size(); i += 2) {
    if (piece[i] == '?' && piece[i + 1] == '?') {
      seg.b.push_back(0);
      seg.mask.push_back(true);
      continue;
    }
    int hi = hexValue(piece[i]), lo = hexValue(piece[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Example: "4D" becomes 4*16+13 = 77.
    seg.b.push_back(static_cast<uint8_t>(hi * 16 + lo));
    seg.mask.push_back(false);
  }
  return seg;
}

std::optional<std::vector<Segment>> parseHexToSegments(std::string_view hex) {
  std::string compact;
  compact.reserve(hex.size());
  // Only spaces are removed; any other character makes parseHexPart fail.
  for (char c : hex)
    if (c != ' ') compact += c;
  if (compact.empty()) return std::nullopt;
  std::vector<Segment> segs;
  for (const auto& piece : base::split(compact, "*")) {
    // Leading, trailing or repeated '*' give empty pieces, which are skipped. "AB**CD" yields two
    // segments.
    if (piece.empty()) continue;
    auto seg = parseHexPart(piece);
    if (!seg) return std::nullopt;
    segs.push_back(std::move(*seg));
  }
  if (segs.empty()) return std::nullopt;
  return segs;
}

std::optional<Pattern> parseNdbLine(std::string_view line) {
  line = base::trim(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  auto parts = base::split(line, ":");
  // Fields 1 and 2 are not read; fields after the fourth are ignored.
  if (parts.size() < 4) return std::nullopt;
  Pattern p;
  p.name = std::string(base::trim(parts[0]));
  if (p.name.empty()) p.name = "pattern-sig";
  auto segs = parseHexToSegments(base::trim(parts[3]));
  if (!segs) return std::nullopt;
  p.segs = std::move(*segs);
  return p;
}

// Same result as trying every position from `from` in turn, but the longest run
// of fixed bytes is located with memmem first and only its hits are verified.
size_t indexSegment(std::string_view data, size_t from, const Segment& seg) {
  bool timedOut = false;
  return indexSegmentUntil(data, from, seg, nullptr, timedOut);
}

bool matchPattern(std::string_view data, const std::vector<Segment>& segs) {
  return matchUntil(data, segs, nullptr) == PatternResult::Match;
}

PatternResult matchPattern(std::string_view data, const std::vector<Segment>& segs,
                           Deadline deadline) {
  return matchUntil(data, segs, &deadline);
}

Deadline threadCPUTime() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  // Seconds and nanoseconds are combined into one count comparable with Deadline.
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

size_t longestFixedRun(const std::vector<Segment>& segs) {
  size_t best = 0;
  for (const auto& seg : segs) best = std::max(best, anchorOf(seg).second);
  return best;
}

SigDB::SigDB(std::string path, std::chrono::milliseconds budget)
    : path_(std::move(path)), budget_(budget), tables_(std::make_shared<Tables>()) {}

std::shared_ptr<const SigDB::Tables> SigDB::tables() const {
  std::lock_guard lock(mu_);
  // The returned copy keeps these tables alive for the caller even after a later Load replaces
  // them.
  return tables_;
}

Status SigDB::Load() {
  std::unordered_map<std::string, SigMeta> md5s, sha256s;
  std::vector<Pattern> patterns;
  std::vector<std::pair<std::string, std::string>> refused;  // file, pattern name
  int64_t files = 0;

  auto names = base::listDir(path_);
  if (!names) return Status::Fail(names.error());
  // One buffer is reused for every file read.
  std::string content;
  for (const auto& name : *names) {
    std::string full = base::joinPath(path_, name);
    struct stat st {};
    // Only directories are skipped here; whether other entries are read is decided by
    // readRegularFile.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if (readRegularFile(full, 0, content) != ReadStatus::Ok) continue;
    ++files;
    std::string ext = extensionOf(name);
    if (ext == ".ndb") {
      forEachLine(content, [&](std::string_view line) {
        auto p = parseNdbLine(line);
        if (!p) return;
        // Patterns whose anchor would be too short are not loaded; they are recorded for logging
        // after the swap.
        if (longestFixedRun(p->segs) < kMinAnchorBytes) {
          refused.emplace_back(name, p->name);
          return;
        }
        patterns.push_back(std::move(*p));
      });
      continue;
    }
    // .hsb and .sha256 files keep only 64-digit hashes; other files fill both maps.
    bool sha256Only = ext == ".hsb" || ext == ".sha256";
    forEachLine(content, [&](std::string_view line) {
      auto h = parseHashLine(line);
      if (!h) return;
      SigMeta meta{std::move(h->name), h->size};
      if (h->hash.size() == 64) {
        // When a hash appears twice, the later line's name and size win.
        sha256s[std::move(h->hash)] = std::move(meta);
      } else if (!sha256Only) {
        md5s[std::move(h->hash)] = std::move(meta);
      }
    });
  }

  auto next = std::make_shared<Tables>();
  // The counts are taken after duplicate hashes have merged, so they reflect distinct hashes.
  next->counts = DBCounts{static_cast<int64_t>(md5s.size()), static_cast<int64_t>(sha256s.size()),
                          static_cast<int64_t>(patterns.size()), files};
  next->md5s = std::move(md5s);
  next->sha256s = std::move(sha256s);
  next->patterns = std::move(patterns);
  std::shared_ptr<const Tables> old;
  std::vector<std::pair<std::string, std::string>> toLog;
  {
    std::lock_guard lock(mu_);
    // The old tables are moved out so they are released after the lock is dropped, not while it is
    // held.
    old = std::move(tables_);
    tables_ = std::move(next);
    for (auto& r : refused)
      if (refusedLogged_.insert(r.first + "\n" + r.second).second) toLog.push_back(std::move(r));
  }
  // Logging happens outside the lock so a slow log never delays scans.
  for (const auto& [file, pattern] : toLog) {
    logging::Warnf("threat sigdb %s: pattern %s refused: no run of %d fixed bytes", file, pattern,
                   static_cast<int64_t>(kMinAnchorBytes));
  }
  // The old tables are freed here (or by the last scan still using them), unlocked.
  return Status::Ok();
}

DBCounts SigDB::Counts() const { return tables()->counts; }

bool SigDB::Empty() const {
  auto t = tables();
  return t->md5s.empty() && t->sha256s.empty() && t->patterns.empty();
}

SigMatch SigDB::ScanFile(const std::string& path, int64_t limit) const {
  std::string content;
  // A failed read gives an empty SigMatch: not found and not timed out.
  if (readRegularFile(path, limit, content) != ReadStatus::Ok) return {};
  return ScanBytes(content);
}

SigMatch SigDB::ScanFd(int fd, int64_t limit) const {
  std::string content;
  if (readRegularFd(fd, limit, content) != ReadStatus::Ok) return {};
  return ScanBytes(content);
}

SigMatch SigDB::ScanBytes(std::string_view contents) const {
  // The deadline starts before hashing, so hashing time counts against the budget too.
  Deadline deadline = threadCPUTime() + budget_;
  // This snapshot stays fixed for the whole scan, even if a concurrent Load swaps the tables.
  std::shared_ptr<const Tables> t = tables();
  if (!t->md5s.empty()) {
    auto it = t->md5s.find(base::md5Hex(contents));
    if (it != t->md5s.end() &&
        (it->second.size == 0 || it->second.size == static_cast<int64_t>(contents.size()))) {
      return {it->second.name, "md5", true};
    }
  }
  if (!t->sha256s.empty()) {
    auto it = t->sha256s.find(base::sha256Hex(contents));
    if (it != t->sha256s.end() &&
        (it->second.size == 0 || it->second.size == static_cast<int64_t>(contents.size()))) {
      return {it->second.name, "sha256", true};
    }
  }
  for (const auto& p : t->patterns) {
    // Checked before each pattern too, so a spent budget stops a long list of quick ones.
    if (threadCPUTime() >= deadline) return {"", "", false, true};
    switch (matchPattern(contents, p.segs, deadline)) {
      case PatternResult::Match:
        return {p.name, "pattern", true};
      case PatternResult::TimedOut:
        return {"", "", false, true};
      case PatternResult::NoMatch:
        break;
    }
  }
  return {};
}

}  // namespace vesk::threat
