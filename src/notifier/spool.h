#pragma once

// The spool: messages handed to the dispatcher that still have channels to be
// delivered on, one file per message (<id>.json, mode 0600) in a directory of its
// own (mode 0700), so that what was pending at a stop or a crash goes out after the
// next start. Files are replaced atomically (temporary file, fsync, rename, fsync
// of the directory). A file that cannot be read back (corrupt, foreign, of another
// version) is renamed to <name>.bad with one warning and otherwise left alone.
//
// Not thread-safe: the dispatcher calls it under its own lock.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "notifier/channel.h"
#include "notifier/message.h"

namespace vesk::notifier {

struct SpoolEntry {
  uint64_t id = 0;        // the message id, also the file name
  int64_t createdMs = 0;  // unix milliseconds of the first hand-over
  std::shared_ptr<const Message> message;
  struct Pending {
    Channel channel = Channel::Dingtalk;
    int attempts = 0;  // made so far
  };
  std::vector<Pending> pending;  // never empty in a file
};

// The file text of an entry, and back; a text that is not one fails with why.
std::string encodeSpoolEntry(const SpoolEntry& e);
Result<SpoolEntry> decodeSpoolEntry(const std::string& text);

class Spool {
 public:
  explicit Spool(std::string dir) : dir_(std::move(dir)) {}
  const std::string& dir() const { return dir_; }

  // Creates the directory (and parents) when missing and sets its mode to 0700.
  Status Init();
  // Every entry in the directory, by id. Bad files are set aside; leftover
  // temporary files of an interrupted write are removed.
  std::vector<SpoolEntry> Load();
  Status Write(const SpoolEntry& e);
  // A missing file is not an error.
  Status Remove(uint64_t id);

 private:
  std::string pathOf(uint64_t id) const;
  std::string dir_;
};

}  // namespace vesk::notifier
