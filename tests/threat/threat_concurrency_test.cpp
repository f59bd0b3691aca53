// Reloads, scans and the web-side readers at the same time (run under TSan too).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "support/temp_dir.h"
#include "threat/scanner.h"

namespace vesk::threat {
namespace {

using testing::TempDir;

TEST(ThreatConcurrency, ScansSeeWholeTablesWhileReloadsSwapThem) {
  TempDir db, scan, root;
  // Two generations of the database; a scan must see one of them whole.
  const std::string a = "generation-a", b = "generation-b";
  db.write("x.hdb", base::md5Hex(a) + ":0:Gen.A\n");
  scan.write("a.bin", a);
  scan.write("b.bin", b);

  config::Threat cfg;
  cfg.ScanDirs = {scan.path()};
  cfg.MaxFileSizeKB = 512;
  cfg.MaxFilesPerDir = 100;
  cfg.MinScoreAlert = 4;
  cfg.SignatureDB.Enabled = true;
  cfg.SignatureDB.Path = db.path();
  cfg.SignatureDB.MaxScanSizeMB = 1;
  SystemPaths paths;
  paths.procRoot = root.file("proc");  // no processes
  paths.ldPreload = root.file("preload");
  paths.cronDirs = {};
  paths.crontab = root.file("crontab");
  auto s = NewScanner(cfg, paths);

  std::atomic<bool> done{false};
  std::thread reloader([&] {
    for (int i = 0; i < 200; ++i) {
      db.write("x.hdb", base::md5Hex(i % 2 ? b : a) + ":0:" + (i % 2 ? "Gen.B" : "Gen.A") + "\n");
      Result<DBCounts> counts = s->ReloadDB();
      ASSERT_TRUE(counts.ok()) << counts.error();
      EXPECT_EQ(counts.value().MD5, 1);
    }
    done = true;
  });
  std::thread reader([&] {
    while (!done) {
      for (const auto& f : s->Latest()) EXPECT_EQ(f.Type, "signature");
      EXPECT_LE(s->DBCounts().MD5, 1);
    }
  });
  int scans = 0;
  while (!done || scans == 0) {
    // Each file is matched against one whole generation (a reload may fall
    // between two files of one scan).
    for (const auto& f : s->Scan(++scans)) {
      bool fileA = f.Path == scan.file("a.bin");
      EXPECT_EQ(f.Name, fileA ? "Gen.A" : "Gen.B") << f.Path;
    }
  }
  reloader.join();
  reader.join();
}

}  // namespace
}  // namespace vesk::threat
