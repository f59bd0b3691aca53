/*
 * Keeps messages that still have channels to deliver as one JSON file per message id, and reads
 * them back at start. encodeSpoolEntry and decodeSpoolEntry convert a SpoolEntry to file text and
 * back. Write stores an entry through a temporary file that is fsynced, renamed over <id>.json and
 * followed by an fsync of the directory; Remove unlinks it. Load lists the directory, deletes
 * leftover temporary files, checks each <digits>.json (regular file, own uid, one link, size
 * bound, decodable, id matching the name) and renames any failure to <name>.bad. Init must run
 * first, so the directory exists, is the daemon's own and has mode 0700.
 */
#include "notifier/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/json.h"
#include "logging/logging.h"
#include "notifier/alertmanager.h"

namespace vesk::notifier {

namespace {

// Written into every entry; decodeSpoolEntry refuses any other value, so Load sets such a file
// aside as .bad.
constexpr int kVersion = 1;
// 16 MiB; readRegular refuses a larger file by its stat size and again by the bytes actually read.
constexpr size_t kMaxFileBytes = 16 << 20;  // far above any message vesk builds

// Inverse of sourceName over the five listed sources; a Source missing from this array makes
// decoding fail with "unknown source". On no match ok is false and the returned value means
// nothing.
Source sourceFromName(const std::string& name, bool& ok) {
  const Source all[] = {Source::Incident, Source::Metric, Source::Threat, Source::Leak,
                        Source::Report};
  for (Source s : all)
    if (name == sourceName(s)) {
      ok = true;
      return s;
    }
  ok = false;
  return Source::Report;
}

// Reads errno when called, so it must run before any other call that could change errno.
std::string errnoText(const std::string& what) { return what + ": " + std::strerror(errno); }

// "<digits>.json" with an id that fits 64 bits.
bool idOfName(const std::string& name, uint64_t& id) {
  constexpr std::string_view ext = ".json";
  // At least one digit and at most 20, the digit count of the largest uint64; a 20-digit value
  // above it is caught by strtoull's range error below.
  if (name.size() <= ext.size() || name.size() > 20 + ext.size()) return false;
  if (name.compare(name.size() - ext.size(), ext.size(), ext) != 0) return false;
  std::string digits = name.substr(0, name.size() - ext.size());
  // Only ASCII digits, so the sign and leading white space that strtoull would accept are refused
  // here.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  // Cleared so that ERANGE after strtoull comes from this call and not from an earlier one.
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(digits.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  id = v;
  return true;
}

bool endsWith(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads a regular file of the daemon's own user with one name, without following
// a link, at most kMaxFileBytes.
Result<std::string> readRegular(const std::string& path) {
  // O_NOFOLLOW fails on a symbolic link at the last component; O_NONBLOCK keeps open from waiting
  // on a FIFO, which fstat then refuses as not regular.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Result<std::string>::Fail(errnoText("open"));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result<std::string>::Fail("not a regular file");
  }
  // Only files owned by the effective uid are read.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    return Result<std::string>::Fail("owned by uid " + std::to_string(st.st_uid));
  }
  // A hard link gives the file a second name elsewhere; such a file is refused.
  if (st.st_nlink != 1) {
    ::close(fd);
    return Result<std::string>::Fail("a file with a second name");
  }
  // Early refusal by the stat size; the loop below checks again in case the file grows while it is
  // read.
  if (static_cast<size_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return Result<std::string>::Fail("too large");
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; any other error ends the read.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Result<std::string>::Fail(errnoText("read"));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxFileBytes) {
      ::close(fd);
      return Result<std::string>::Fail("too large");
    }
  }
  ::close(fd);
  return out;
}

Status writeAll(int fd, const std::string& data) {
  size_t at = 0;
  while (at < data.size()) {
    // Loops over short writes until every byte is written; EINTR is retried.
    ssize_t n = ::write(fd, data.data() + at, data.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Status::Fail(errnoText("write"));
    at += static_cast<size_t>(n);
  }
  return Status::Ok();
}

Status syncDir(const std::string& dir) {
  // An fsync of the directory makes a preceding rename or unlink durable.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Status::Fail(errnoText("open " + dir));
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Status::Fail(errnoText("fsync " + dir));
  return Status::Ok();
}

}  // namespace

// e.message must be non-null; it is dereferenced. The id is written as a decimal string and
// decodeSpoolEntry parses it with idOfName, so the full 64-bit range round-trips.
std::string encodeSpoolEntry(const SpoolEntry& e) {
  const Message& m = *e.message;
  json::Writer w;
  w.beginObject()
      .field("version", kVersion)
      .field("id", std::to_string(e.id))
      .field("created_ms", e.createdMs)
      .field("source", sourceName(m.source))
      .field("title", m.title)
      .field("markdown", m.markdown);
  // mail and alert are optional and written only when present; console_path only when non-empty.
  if (m.mail) {
    w.key("mail").beginObject().field("subject", m.mail->subject).field("body", m.mail->body);
    w.endObject();
  }
  w.field("webhook", m.webhookJSON);
  if (m.alert) {
    w.key("alert");
    writeAlertFields(w, *m.alert);
  }
  if (!m.consolePath.empty()) w.field("console_path", m.consolePath);
  // Each pending channel with its attempt count; decodeSpoolEntry refuses an entry whose list is
  // missing or empty.
  w.key("pending").beginArray();
  for (const auto& p : e.pending)
    w.beginObject()
        .field("channel", channelName(p.channel))
        .field("attempts", p.attempts)
        .endObject();
  return w.endArray().endObject().take();
}

Result<SpoolEntry> decodeSpoolEntry(const std::string& text) {
  using R = Result<SpoolEntry>;
  auto j = json::parse(text);
  if (!j || !j->is_object()) return R::Fail("not a JSON object");
  // Any version other than kVersion fails the whole entry.
  if (json::getInt(*j, "version", 0) != kVersion) return R::Fail("unknown version");
  SpoolEntry e;
  uint64_t id = 0;
  // Appending ".json" reuses the file-name rule, so the id must be 1 to 20 digits fitting 64 bits.
  if (!idOfName(json::getString(*j, "id") + ".json", id)) return R::Fail("bad id");
  e.id = id;
  // The default of -1 makes a missing created_ms fail as a bad time.
  e.createdMs = json::getInt(*j, "created_ms", -1);
  if (e.createdMs < 0) return R::Fail("bad created time");
  Message m;
  bool ok = false;
  m.source = sourceFromName(json::getString(*j, "source"), ok);
  if (!ok) return R::Fail("unknown source");
  m.title = json::getString(*j, "title");
  m.markdown = json::getString(*j, "markdown");
  m.webhookJSON = json::getString(*j, "webhook");
  // A mail key that is not an object fails; an absent one leaves the message without mail.
  if (auto mail = j->find("mail"); mail != j->end()) {
    if (!mail->is_object()) return R::Fail("bad mail");
    m.mail = Mail{json::getString(*mail, "subject"), json::getString(*mail, "body")};
  }
  if (auto alert = j->find("alert"); alert != j->end()) m.alert = readAlertFields(*alert);
  m.consolePath = json::getString(*j, "console_path");
  auto pending = j->find("pending");
  if (pending == j->end() || !pending->is_array() || pending->empty())
    return R::Fail("no pending channels");
  for (const auto& p : *pending) {
    if (!p.is_object()) return R::Fail("bad pending channel");
    SpoolEntry::Pending one;
    if (!channelFromName(json::getString(p, "channel").c_str(), one.channel))
      return R::Fail("unknown channel");
    // Clamped to 0..1048576, so -5 becomes 0 and 10^9 becomes 1048576, keeping the value inside
    // int.
    one.attempts =
        static_cast<int>(std::clamp<int64_t>(json::getInt(p, "attempts", 0), 0, 1 << 20));
    // A channel listed twice fails the whole entry, not only the duplicate.
    for (const auto& seen : e.pending)
      if (seen.channel == one.channel) return R::Fail("channel listed twice");
    e.pending.push_back(one);
  }
  e.message = std::make_shared<const Message>(std::move(m));
  return e;
}

std::string Spool::pathOf(uint64_t id) const {
  return base::joinPath(dir_, std::to_string(id) + ".json");
}

// mkdirAll first, then lstat, so a symbolic link in place of the directory fails the directory
// check. chmod applies 0700 even to a directory that already existed with another mode.
Status Spool::Init() {
  if (Status s = base::mkdirAll(dir_); !s.ok()) return s;
  struct stat st {};
  if (::lstat(dir_.c_str(), &st) != 0) return Status::Fail(errnoText("stat " + dir_));
  if (!S_ISDIR(st.st_mode)) return Status::Fail(dir_ + " is not a directory");
  if (st.st_uid != ::geteuid())
    return Status::Fail(dir_ + " belongs to uid " + std::to_string(st.st_uid));
  if (::chmod(dir_.c_str(), 0700) != 0) return Status::Fail(errnoText("chmod " + dir_));
  return Status::Ok();
}

std::vector<SpoolEntry> Spool::Load() {
  std::vector<SpoolEntry> out;
  auto names = base::listDir(dir_);
  // An unreadable directory is logged and treated as empty; nothing is set aside.
  if (!names) {
    logging::Warnf("notify spool %s not readable: %s", dir_, names.error());
    return out;
  }
  for (const auto& name : names.value()) {
    std::string path = base::joinPath(dir_, name);
    // Files already set aside are skipped, so they are neither loaded nor renamed again.
    if (endsWith(name, ".bad")) continue;
    if (name.rfind(".tmp-", 0) == 0) {
      (void)::unlink(path.c_str());  // an interrupted write; the entry it replaced stays
      continue;
    }
    uint64_t id = 0;
    std::string why;
    // The checks run in order and the first failure gives the reason logged for the file.
    if (!idOfName(name, id)) {
      why = "not a spool file";
    } else if (auto text = readRegular(path); !text) {
      why = text.error();
    } else if (auto e = decodeSpoolEntry(text.value()); !e) {
      why = e.error();
    } else if (e->id != id) {
      why = "id does not match the file name";
    } else {
      out.push_back(std::move(e).value());
      continue;
    }
    std::string aside = path + ".bad";
    // When the rename fails the file stays in place and is checked again by the next Load.
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      logging::Warnf("notify spool: %s is unusable (%s) and cannot be set aside: %s", path, why,
                     std::string(std::strerror(errno)));
    } else {
      logging::Warnf("notify spool: %s is unusable (%s), renamed to %s", path, why, aside);
    }
  }
  // listDir's order is not relied on; entries are returned by ascending id.
  std::sort(out.begin(), out.end(),
            [](const SpoolEntry& a, const SpoolEntry& b) { return a.id < b.id; });
  return out;
}

Status Spool::Write(const SpoolEntry& e) {
  std::string path = pathOf(e.id);
  // One temporary name per id; the dispatcher's lock keeps two writers of the same id apart.
  std::string tmp = base::joinPath(dir_, ".tmp-" + std::to_string(e.id));
  std::string text = encodeSpoolEntry(e);
  // Created, never reused: a name left by an interrupted write (or placed there)
  // is removed and the file made afresh.
  constexpr int kCreate = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // O_EXCL fails with EEXIST on any existing name, a symbolic link included; that name is unlinked
  // and creation is tried once more.
  int fd = ::open(tmp.c_str(), kCreate, 0600);
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0)
    fd = ::open(tmp.c_str(), kCreate, 0600);
  if (fd < 0) return Status::Fail(errnoText("open " + tmp));
  Status s = writeAll(fd, text);
  // The data reach the disk before the rename, so the new name never points to a partly written
  // file.
  if (s.ok() && ::fsync(fd) != 0) s = Status::Fail(errnoText("fsync " + tmp));
  // A failing close also fails the write.
  if (::close(fd) != 0 && s.ok()) s = Status::Fail(errnoText("close " + tmp));
  // rename replaces any existing <id>.json in one step; readers see the old file or the new one.
  if (s.ok() && ::rename(tmp.c_str(), path.c_str()) != 0)
    s = Status::Fail(errnoText("rename " + tmp));
  if (!s.ok()) {
    (void)::unlink(tmp.c_str());  // best effort; Load removes leftovers too
    return s;
  }
  // A failure here is reported even though the new file is already in place.
  return syncDir(dir_);
}

Status Spool::Remove(uint64_t id) {
  std::string path = pathOf(id);
  // ENOENT is tolerated, so removing an id twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Status::Fail(errnoText("unlink " + path));
  return syncDir(dir_);
}

}  // namespace vesk::notifier
