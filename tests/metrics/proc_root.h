#pragma once

// A fake /proc tree for the metrics collector tests, filled from recorded files,
// with a statfs stand-in and an adjustable clock.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "metrics/collector.h"
#include "support/temp_dir.h"

namespace vesk::metrics::testing {

inline std::string recorded(const std::string& moment) {
  return std::string(VESK_SOURCE_DIR) + "/tests/metrics/testdata/recorded/" + moment;
}

// Answers statfs from a table; mount points missing from it fail.
struct FakeStatfs {
  std::mutex mu;
  std::map<std::string, procfs::FsStats> table;
  void set(const std::string& mount, procfs::FsStats st) {
    std::lock_guard lock(mu);
    table[mount] = st;
  }
};

struct ProcRoot {
  vesk::testing::TempDir dir;
  int64_t nanos = 1700000000LL * 1000000000LL;
  std::shared_ptr<FakeStatfs> fs = std::make_shared<FakeStatfs>();

  // Copies every file of a recorded moment over the tree.
  void load(const std::string& moment) {
    namespace stdfs = std::filesystem;
    stdfs::copy(recorded(moment), dir.path(),
                stdfs::copy_options::recursive | stdfs::copy_options::overwrite_existing);
  }
  void write(const std::string& rel, const std::string& text) { dir.write(rel, text); }
  void remove(const std::string& rel) { std::filesystem::remove_all(dir.file(rel)); }
  void advance(double seconds) { nanos += static_cast<int64_t>(seconds * 1e9); }

  CollectorOptions options() {
    CollectorOptions o;
    o.procRoot = dir.path();
    std::shared_ptr<FakeStatfs> table = fs;
    o.statfs = [table](const std::string& m) -> std::optional<procfs::FsStats> {
      std::lock_guard lock(table->mu);
      auto it = table->table.find(m);
      if (it == table->table.end()) return std::nullopt;
      return it->second;
    };
    o.clockNanos = [this] { return nanos; };
    return o;
  }
};

}  // namespace vesk::metrics::testing
