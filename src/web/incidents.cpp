// The incident and report API: everything here reads files at request time.

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"
#include "reporter/reporter.h"
#include "web/api.h"
#include "web/impl.h"

namespace vesk::web {

namespace {

// Serves the incident and report endpoints by reading the incidents directory and the reporter's
// output directory on every request, with nothing cached between requests. The incident list and
// detail go through readMeta, which loads and validates one incident's meta.jsonl, and writeBrief,
// which turns that metadata into one JSON summary object. File and report downloads first pass
// their names through safeName. They then go through openBelow, which hands back an open
// descriptor for the server to stream. The list stops after kMaxIncidents (200) readable
// incidents.
constexpr size_t kMaxIncidents = 200;

// Byte-wise suffix test. The size check comes first, so a suffix longer than s returns false
// before substr is reached. An empty suffix always matches.
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// lstat: a symbolic link is never taken for a directory.
bool lstatDir(const std::string& path, bool& isDir) {
  // Returns false only when lstat itself fails, for example on a missing entry or no permission.
  // isDir is left untouched in that case, so callers pass false in and test the return value
  // before isDir.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  isDir = S_ISDIR(st.st_mode);
  return true;
}

// Only finite values pass: the top-level timestamp, CPU, memory and elapsed time, and every
// suspect's CPU, Mem and RawCPU. The first NaN or infinity found fails the whole record. An empty
// SuspectMetrics map passes.
bool allFinite(const model::IncidentMeta& m) {
  if (!std::isfinite(m.Timestamp) || !std::isfinite(m.SystemCPU) || !std::isfinite(m.SystemMem) ||
      !std::isfinite(m.ElapsedSec))
    return false;
  for (const auto& [pid, pm] : m.SuspectMetrics)
    if (!std::isfinite(pm.CPU) || !std::isfinite(pm.Mem) || !std::isfinite(pm.RawCPU)) return false;
  return true;
}

// limit >> 20 divides by 1 MiB and rounds down. A 10485760-byte limit prints 10, while a
// 1572864-byte limit (1.5 MiB) prints 1. The same number appears in both language parts.
std::string tooLargeText(uint64_t limit) {
  return "文件超过 " + std::to_string(limit >> 20) +
         " MiB，请在主机上查看。\nThe file is larger than " + std::to_string(limit >> 20) +
         " MiB, the console's limit per request: read it on the host.\n";
}

// Returns an empty string for a missing key instead of inserting one, so it works on const maps
// and leaves the metadata unchanged.
template <class M>
std::string lookup(const M& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

// Reads <incidentsDir>/<name>/meta.jsonl and parses the whole trimmed text as one record. A read
// error, a parse failure, a non-finite number and any std::exception from parsing all come back as
// a failed Result, so callers only need to test it. name is joined as given, so callers pass
// either a listed entry or one that passed safeName.
Result<model::IncidentMeta> readMeta(const std::string& incidentsDir, const std::string& name) {
  auto text = base::readFile(base::joinPath(base::joinPath(incidentsDir, name), "meta.jsonl"));
  if (!text) return Result<model::IncidentMeta>::Fail(text.error());
  try {
    auto meta = model::ParseIncidentMeta(std::string(base::trim(text.value())));
    if (!meta) return meta;
    if (!allFinite(meta.value()))
      return Result<model::IncidentMeta>::Fail("number out of range in meta.jsonl");
    return meta;
  } catch (const std::exception& e) {
    return Result<model::IncidentMeta>::Fail(e.what());
  }
}

// Emits one incident summary object. suspects is null rather than an empty array when SuspectPIDs
// is empty. Each PID is looked up as its decimal string in the per-suspect maps. A PID without a
// metrics entry still appears, with a default ProcMetric's cpu and mem and empty service, lang and
// hotspot.
void writeBrief(json::Writer& w, const std::string& name, const model::IncidentMeta& m) {
  w.beginObject();
  w.field("dir", name);
  w.field("kind", m.Kind);
  w.field("datetime", m.Datetime);
  w.field("hostname", m.Hostname);
  w.field("system_cpu", m.SystemCPU);
  w.field("system_mem", m.SystemMem);
  w.field("status", m.Status);
  w.key("suspects");
  if (m.SuspectPIDs.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (int64_t pid : m.SuspectPIDs) {
      std::string key = std::to_string(pid);
      model::ProcMetric pm;
      if (auto it = m.SuspectMetrics.find(key); it != m.SuspectMetrics.end()) pm = it->second;
      w.beginObject();
      w.field("pid", pid);
      w.field("service", lookup(m.SuspectServices, key));
      w.field("lang", lookup(m.SuspectLangs, key));
      w.field("cpu", pm.CPU);
      w.field("mem", pm.Mem);
      w.field("hotspot", lookup(m.SuspectHotspots, key));
      w.endObject();
    }
    w.endArray();
  }
  w.field("degraded", m.Degraded);
  w.endObject();
}

// Keeps only real directories (lstatDir excludes symbolic links) and sorts their names in
// descending byte order. An unreadable incidents directory yields an empty array, not an error.
void Server::Impl::handleIncidents(const Request&, Response& res) const {
  json::Writer w;
  w.beginArray();
  auto names = base::listDir(incidentsDir);
  if (names) {
    std::vector<std::string> dirs;
    for (const auto& n : names.value()) {
      bool isDir = false;
      if (lstatDir(base::joinPath(incidentsDir, n), isDir) && isDir) dirs.push_back(n);
    }
    std::sort(dirs.begin(), dirs.end(), std::greater<>());
    size_t count = 0;
    for (const auto& n : dirs) {
      auto meta = readMeta(incidentsDir, n);
      // Directories whose meta.jsonl is missing or invalid are skipped and do not count toward
      // kMaxIncidents. So up to 200 valid incidents are returned even when broken ones sort first.
      if (!meta) continue;
      writeBrief(w, n, meta.value());
      if (++count == kMaxIncidents) break;
    }
  }
  w.endArray();
  writeJSON(res, w.take());
}

// Answers 400 for a dir rejected by safeName and 404 when its meta.jsonl cannot be read or
// validated. Otherwise it answers one object holding the brief, whether history.csv is a regular
// file (a link to one counts as false), the trigger time and the directory's entries.
void Server::Impl::handleIncidentDetail(const Request& req, Response& res) const {
  std::string dir = queryValue(req, "dir");
  if (!safeName(dir)) return writeStatus(res, 400);
  auto meta = readMeta(incidentsDir, dir);
  if (!meta) return writeStatus(res, 404);

  json::Writer w;
  w.beginObject();
  w.key("brief");
  writeBrief(w, dir, meta.value());
  std::string path = base::joinPath(incidentsDir, dir);
  struct stat hs {};
  w.field("history",
          ::lstat(base::joinPath(path, "history.csv").c_str(), &hs) == 0 && S_ISREG(hs.st_mode));
  const double ts = meta.value().Timestamp;  // finite (readMeta), but not range-checked
  // Timestamps outside [0, 1e15) map to 0, which keeps the floored value within int64_t. For
  // example, 12.7 becomes 12 and -5 becomes 0.
  w.field("trigger_time", ts >= 0 && ts < 1e15 ? static_cast<int64_t>(std::floor(ts)) : 0);
  w.key("files");
  auto names = base::listDir(path);
  if (!names) {
    w.null();
  } else {
    w.beginArray();  // listDir is sorted by bytes already
    for (const auto& n : names.value()) {
      struct stat st {};
      // Entries that vanish between listing and lstat are skipped. Symbolic links and other
      // non-directory types are listed with lstat's own size.
      if (::lstat(base::joinPath(path, n).c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
      w.beginObject();
      w.field("name", n);
      w.field("size", int64_t(st.st_size));
      w.endObject();
    }
    w.endArray();
  }
  w.endObject();
  writeJSON(res, w.take());
}

// Both names must pass safeName. openBelow then opens incidentsDir/dir/name without following
// symbolic links. A file over maxFileBytes gets 413 with the explanatory text; anything else that
// is not a readable regular file gets 404.
void Server::Impl::handleIncidentFile(const Request& req, Response& res) const {
  std::string dir = queryValue(req, "dir");
  std::string name = queryValue(req, "name");
  if (!safeName(dir) || !safeName(name)) return writeStatus(res, 400);
  OpenedFile opened = openBelow(incidentsDir, dir, name, options.maxFileBytes);
  if (opened.status == 413) return writeExplained(res, 413, tooLargeText(options.maxFileBytes));
  if (!opened.file) return writeStatus(res, 404);
  // Evidence is text from the host (SVG may hold script): never run it in the
  // console's origin.
  res.set_header("Content-Security-Policy", "sandbox");
  // The descriptor moves into the response, and the server streams it from there instead of
  // copying it into body.
  res.status = 200;
  res.file = std::move(opened.file);
  // Content-Type is chosen by suffix alone. .svg is served as an image, .pb.gz is offered as a
  // download, and everything else is sent as UTF-8 text.
  if (endsWith(name, ".svg")) {
    res.set_header("Content-Type", "image/svg+xml; charset=utf-8");
  } else if (endsWith(name, ".pb.gz")) {
    res.set_header("Content-Disposition", "attachment; filename=\"" + name + "\"");
    res.set_header("Content-Type", "application/gzip");
  } else {
    res.set_header("Content-Type", "text/plain; charset=utf-8");
  }
}

// ---------------------------------------------------------------- reports

void Server::Impl::handleReports(const Request&, Response& res) const {
  // Without a reporter the answer is an empty array. An output directory that cannot be listed, or
  // that holds no .md reports, answers null instead, so the console must read both as no reports.
  if (!subs.rep) return writeJSON(res, std::string("[]"));
  const std::string& root = subs.rep->OutputDir();
  auto dates = base::listDir(root);
  if (!dates) return writeJSON(res, std::string("null"));

  struct Entry {
    std::string date, hour, file;
    bool manual;
  };
  std::vector<Entry> entries;
  for (const auto& date : dates.value()) {
    // Hidden entries, non-directories and symbolic links at the date level are skipped, and so are
    // date folders that cannot be listed.
    if (date.empty() || date[0] == '.') continue;
    std::string folder = base::joinPath(root, date);
    bool isDir = false;
    if (!lstatDir(folder, isDir) || !isDir) continue;
    auto files = base::listDir(folder);
    if (!files) continue;
    for (const auto& f : files.value()) {
      if (!endsWith(f, ".md")) continue;
      bool fileIsDir = false;
      if (!lstatDir(base::joinPath(folder, f), fileIsDir) || fileIsDir) continue;
      // The hour is the file name minus .md and minus a trailing -manual. '14-manual.md' gives
      // hour '14' with manual true; '14.md' gives hour '14' with manual false.
      std::string hour = f.substr(0, f.size() - 3);
      bool manual = endsWith(hour, "-manual");
      if (manual) hour.resize(hour.size() - 7);
      entries.push_back({date, hour, f, manual});
    }
  }
  if (entries.empty()) return writeJSON(res, std::string("null"));
  // Sorts dates descending, then file names descending within a date. So '14.md' precedes
  // '14-manual.md', because '.' sorts after '-'.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.date != b.date) return a.date > b.date;
    return a.file > b.file;
  });
  json::Writer w;
  w.beginArray();
  for (const auto& e : entries) {
    w.beginObject();
    w.field("date", e.date);
    w.field("hour", e.hour);
    w.field("file", e.file);
    w.field("manual", e.manual);
    w.endObject();
  }
  w.endArray();
  writeJSON(res, w.take());
}

// Works like the incident file route, but under the reporter's output directory and only for names
// ending in .md. It also answers 404 when no reporter runs.
void Server::Impl::handleReport(const Request& req, Response& res) const {
  if (!subs.rep) return writeStatus(res, 404);
  std::string date = queryValue(req, "date");
  std::string file = queryValue(req, "file");
  if (!safeName(date) || !safeName(file) || !endsWith(file, ".md")) return writeStatus(res, 400);
  OpenedFile opened = openBelow(subs.rep->OutputDir(), date, file, options.maxFileBytes);
  if (opened.status == 413) return writeExplained(res, 413, tooLargeText(options.maxFileBytes));
  if (!opened.file) return writeStatus(res, 404);
  res.status = 200;
  res.file = std::move(opened.file);
  res.set_header("Content-Type", "text/markdown; charset=utf-8");
}

// Runs report generation synchronously on the request's worker thread. A thrown exception becomes
// the error field, so the answer is a JSON object holding either path or error.
void Server::Impl::handleReportNow(const Request&, Response& res) const {
  if (!subs.rep) return writeStatus(res, 503);
  Result<std::string> made = Result<std::string>::Fail("report generation failed");
  try {
    made = subs.rep->GenerateNow();
  } catch (const std::exception& e) {
    made = Result<std::string>::Fail(e.what());
  }
  json::Writer w;
  w.beginObject();
  if (made)
    w.field("path", made.value());
  else
    w.field("error", made.error());
  w.endObject();
  writeJSON(res, w.take());
}

}  // namespace vesk::web
