/*
 * A single process-wide logger sends each record to monitor.log in the configured directory, to
 * stdout with colour, and to registered sinks. Before init succeeds, after shutdown, or after a
 * failed reopen, records reach only stdout and the sinks. Before each file write the logger checks
 * the day, size and line limits. If one is hit, it renames the file to monitor.<day>.<seq>.log,
 * deletes rotated files past retention and reopens. One mutex guards the file, counters and sink
 * table, and sinks run after it is released. Capture is such a sink.
 */
#include "logging/logging.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "base/fs.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "logging/capture.h"

namespace vesk::logging {

namespace {

// Every level other than Error and Warning is tagged "[I]".
const char* tag(Level l) {
  switch (l) {
    case Level::Error:
      return "[E]";
    case Level::Warning:
      return "[W]";
    default:
      return "[I]";
  }
}

const char* colour(Level l) {
  switch (l) {
    case Level::Error:
      return "\033[31m";
    case Level::Warning:
      return "\033[33m";
    default:
      return "\033[32m";
  }
}

class Logger {
 public:
  Status init(const std::string& dir, int64_t retentionDays, Options opt) {
    // The directory is prepared before taking the lock; a failure here leaves any open file in
    // use.
    if (Status err = base::mkdirAll(dir); !err.ok()) return err;
    if (Status err = base::checkOutputDir(dir); !err.ok()) return err;
    std::lock_guard lock(mu_);
    closeFile();
    dir_ = dir;
    // A retention of 0 or less means 7 days.
    retentionDays_ = retentionDays > 0 ? retentionDays : 7;
    opt_ = std::move(opt);
    // The old file is already closed, so a failed open leaves records on stdout only.
    if (Status err = openFile(); !err.ok()) return err;
    return Status::Ok();
  }

  void shutdown() {
    std::lock_guard lock(mu_);
    closeFile();
  }

  void write(Level level, const std::string& raw) {
    // Records carry process names, command lines, file names and peer replies: a
    // newline or a terminal escape in one of them must not forge a record or reach
    // the operator's terminal.
    const std::string message = base::escapeControl(raw);
    std::map<int, std::function<void(Level, const std::string&)>> sinks;
    {
      std::lock_guard lock(mu_);
      std::time_t secs;
      int millis;
      now(secs, millis);
      char ms[8];
      std::snprintf(ms, sizeof ms, ".%03d", millis);
      std::string stamp = base::formatLocal(secs, "%Y/%m/%d %H:%M:%S") + ms;
      if (file_) {
        std::string line = stamp + "  " + tag(level) + "  " + message + "\n";
        // Checked before writing, with this line's size, so the line lands in the new file after a
        // rotation.
        rotateIfNeeded(secs, line.size());
        // file_ is checked again because rotate may have failed to reopen; counters grow only when
        // the whole line was written.
        if (file_ && std::fwrite(line.data(), 1, line.size(), file_) == line.size()) {
          std::fflush(file_);
          bytes_ += line.size();
          ++lines_;
        }
      }
      std::string console = stamp + " " + colour(level) + tag(level) + "\033[0m  " + message + "\n";
      std::fwrite(console.data(), 1, console.size(), stdout);
      std::fflush(stdout);
      // A copy, so sinks run without the lock and may themselves log or add and remove sinks.
      sinks = sinks_;
    }
    for (auto& [id, sink] : sinks) sink(level, message);
  }

  void flush() {
    std::lock_guard lock(mu_);
    if (file_) std::fflush(file_);
    std::fflush(stdout);
  }

  int addSink(std::function<void(Level, const std::string&)> s) {
    std::lock_guard lock(mu_);
    int id = nextSink_++;
    sinks_[id] = std::move(s);
    return id;
  }
  void removeSink(int id) {
    std::lock_guard lock(mu_);
    sinks_.erase(id);
  }

 private:
  void now(std::time_t& secs, int& millis) {
    // An injected clock gives whole seconds only, with millis 0.
    if (opt_.clock) {
      secs = opt_.clock();
      millis = 0;
      return;
    }
    using namespace std::chrono;
    auto t = system_clock::now();
    auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
    secs = static_cast<std::time_t>(ms / 1000);
    millis = static_cast<int>(ms % 1000);
  }

  std::string path() const { return dir_ + "/monitor.log"; }

  Status openFile() {
    std::string p = path();
    Result<base::UniqueFd> fd = base::openForWrite(p, base::kGroupFile, true);
    if (!fd) return fd.status();
    struct stat st {};
    // A failed fstat is treated as an empty file.
    if (::fstat(fd->get(), &st) != 0) st = {};
    // "a" appends; "e" asks glibc for close-on-exec.
    FILE* f = ::fdopen(fd->get(), "ae");
    if (!f) return Status::Fail("open " + p + ": " + std::strerror(errno));
    (void)fd.value().release();  // the stream owns the descriptor now
    file_ = f;
    bytes_ = static_cast<uint64_t>(st.st_size);
    lines_ = 0;
    std::time_t secs;
    int ms;
    now(secs, ms);
    // Content already in the file belongs to the day it was last written.
    contentDay_ = st.st_size > 0 ? base::dateText(st.st_mtime) : base::dateText(secs);
    if (opt_.clock && st.st_size == 0) contentDay_ = base::dateText(secs);
    return Status::Ok();
  }

  void closeFile() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
  }

  void rotateIfNeeded(std::time_t secs, size_t incoming) {
    std::string today = base::dateText(secs);
    // The day and size checks need existing bytes, so an empty file is never rotated and an
    // oversized line still goes into a fresh file. With maxBytes 1000, bytes 990 and a 20-byte
    // line, the file rotates. lines_ counts only lines written since open.
    bool dayChanged = today != contentDay_ && bytes_ > 0;
    bool tooBig = bytes_ > 0 && bytes_ + incoming > opt_.maxBytes;
    bool tooMany = lines_ >= opt_.maxLines;
    if (dayChanged || tooBig || tooMany) rotate(secs);
    // Set after any rotation, so the reopened file's content is dated today.
    contentDay_ = today;
  }

  void rotate(std::time_t secs) {
    // Read-only once rotated; set on the descriptor, so never on what a name points to.
    if (file_) (void)::fchmod(::fileno(file_), 0440);
    closeFile();
    std::string target;
    // The first of monitor.<day>.001.log to .999.log that does not yet exist becomes the target.
    for (int seq = 1; seq < 1000; ++seq) {
      char name[64];
      std::snprintf(name, sizeof name, "monitor.%s.%03d.log", contentDay_.c_str(), seq);
      target = dir_ + "/" + name;
      if (!base::pathExists(target)) break;
    }
    (void)::rename(path().c_str(), target.c_str());  // on failure the file grows on
    expire(secs);
    // Without a file the records reach stdout only, for the rest of the run.
    (void)openFile();
  }

  void expire(std::time_t secs) {
    auto names = base::listDir(dir_);
    if (!names) return;
    // Retention 7 puts the cutoff 604800 s before the record's time.
    std::time_t cutoff = secs - static_cast<std::time_t>(retentionDays_) * 86400;
    for (const auto& n : names.value()) {
      // Only rotated names qualify: "monitor." prefix, ".log" suffix, and not the live file.
      if (n.rfind("monitor.", 0) != 0 || n == "monitor.log" || n.size() < 4 ||
          n.substr(n.size() - 4) != ".log")
        continue;
      std::string p = dir_ + "/" + n;
      struct stat st {};
      // lstat checks a link's own time, and unlink removes the link, not what it points to.
      if (::lstat(p.c_str(), &st) == 0 && st.st_mtime < cutoff) ::unlink(p.c_str());
    }
  }

  std::mutex mu_;
  FILE* file_ = nullptr;
  std::string dir_;
  int64_t retentionDays_ = 7;
  Options opt_;
  uint64_t bytes_ = 0;
  uint64_t lines_ = 0;
  std::string contentDay_;
  std::map<int, std::function<void(Level, const std::string&)>> sinks_;
  int nextSink_ = 1;
};

Logger& logger() {
  static Logger* l = new Logger();  // never destroyed: usable from any exit path
  return *l;
}

}  // namespace

Status Init(const std::string& dir, int64_t retentionDays) {
  return logger().init(dir, retentionDays, Options{});
}
Status InitWithOptions(const std::string& dir, int64_t retentionDays, Options options) {
  return logger().init(dir, retentionDays, std::move(options));
}
void Shutdown() { logger().shutdown(); }
void Write(Level level, const std::string& message) { logger().write(level, message); }
void Flush() { logger().flush(); }

std::string procPrefix(int64_t pid, const std::string& service) {
  // An empty service prints as "unknown": pid 42 gives "pid=42 service=unknown ".
  return base::sprintf("pid=%d service=%s ", pid, service.empty() ? "unknown" : service);
}

int addSink(std::function<void(Level, const std::string&)> sink) {
  return logger().addSink(std::move(sink));
}
void removeSink(int id) { logger().removeSink(id); }

Capture::Capture() {
  // The sink captures this, so the destructor must remove it before the object goes away.
  id_ = addSink([this](Level l, const std::string& m) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::string(tag(l)) + " " + m);
  });
}
Capture::~Capture() { removeSink(id_); }
std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}
bool Capture::has(const std::string& line) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l == line) return true;
  return false;
}
bool Capture::hasSubstring(const std::string& part) const {
  std::lock_guard lock(mu_);
  for (const auto& l : lines_)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace vesk::logging
