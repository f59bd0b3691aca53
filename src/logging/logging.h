#pragma once

// The only writer of log records: stdout and <log_dir>/monitor.log with its size,
// line-count and midnight rotation. Any thread.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>

#include "base/format.h"
#include "base/result.h"

namespace vesk::logging {

enum class Level { Error, Warning, Info };

struct Options {
  uint64_t maxBytes = 20971520;        // rotate before the file would pass this size
  uint64_t maxLines = 10000000;        // rotate after this many records
  std::function<std::time_t()> clock;  // local midnight rotation and stamps; null = real
};

// Creates the directory (0755, with parents), refuses it when another user could
// change it (base::checkOutputDir), and opens monitor.log (0640; a link or a file
// with other hard links is refused) in it. Rotated files are 0440.
// Before Init, records go to standard output only. Thread-safe afterwards.
Status Init(const std::string& dir, int64_t retentionDays);
Status InitWithOptions(const std::string& dir, int64_t retentionDays, Options options);
// Closes the file output; records go to standard output only again (tests).
void Shutdown();

// One record; control characters and bytes that are not UTF-8 in the message are
// written as visible escapes (base::escapeControl), in the file, on stdout and to
// the sinks alike, so every record is one line.
void Write(Level level, const std::string& message);
void Flush();

template <class... A>
void Errorf(std::string_view f, const A&... a) {
  Write(Level::Error, base::sprintf(f, a...));
}
template <class... A>
void Warnf(std::string_view f, const A&... a) {
  Write(Level::Warning, base::sprintf(f, a...));
}
template <class... A>
void Infof(std::string_view f, const A&... a) {
  Write(Level::Info, base::sprintf(f, a...));
}

std::string procPrefix(int64_t pid, const std::string& service);
template <class... A>
void ProcInfof(int64_t pid, const std::string& service, std::string_view f, const A&... a) {
  Write(Level::Info, procPrefix(pid, service) + base::sprintf(f, a...));
}
template <class... A>
void ProcWarnf(int64_t pid, const std::string& service, std::string_view f, const A&... a) {
  Write(Level::Warning, procPrefix(pid, service) + base::sprintf(f, a...));
}

// Receives every record (level tag "[E]"/"[W]"/"[I]" and message) in addition to
// the outputs; used by tests to assert log lines. Returns an id for removeSink.
int addSink(std::function<void(Level, const std::string&)> sink);
void removeSink(int id);

}  // namespace vesk::logging
