#pragma once

// The signature database: file hashes and byte patterns loaded from a directory.

#include <cstdint>
#include <optional>
#include <shared_mutex>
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

// The leftmost match of seg at or after from, or npos.
size_t indexSegment(std::string_view data, size_t from, const Segment& seg);
// Every segment in order, without overlap, any gap (zero included) between them.
bool matchPattern(std::string_view data, const std::vector<Segment>& segs);

struct SigMatch {
  std::string name;
  std::string kind;  // "md5", "sha256" or "pattern"; empty when not found
  bool found = false;
};

// An in-memory signature set loaded from one directory of text files:
// *.hsb / *.sha256 hold SHA-256 hash lines, *.ndb byte patterns, any other file
// MD5 or SHA-256 hash lines. Thread-safe: scans share a reader lock, Load builds
// the new tables without it and takes the writer lock only to swap them in.
class SigDB {
 public:
  explicit SigDB(std::string path);  // empty; nothing is read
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
  // MD5 (when that table is not empty), then SHA-256, then patterns in load order.
  SigMatch ScanBytes(std::string_view contents) const;

 private:
  std::string path_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, SigMeta> md5s_;
  std::unordered_map<std::string, SigMeta> sha256s_;
  std::vector<Pattern> patterns_;
  DBCounts counts_;
};

}  // namespace vesk::threat
