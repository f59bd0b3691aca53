// Scans the real /proc with a running miner look-alike: a copy of bash started
// from a hidden directory under /tmp under a miner's name, holding a connection
// to a loopback listener whose port is configured as a pool port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "support/temp_dir.h"
#include "support/threat_fixtures.h"
#include "threat/scanner.h"

// environ hands this process's own environment to the spawned child unchanged.
extern char** environ;

namespace vesk::threat {
namespace {

using testing::TempDir;
using testing::TmpTree;

// Owns one spawned process; the destructor kills and reaps it, so a failed assertion leaves no
// child behind.
class Child {
 public:
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool start(const std::string& exe, const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Starting in / keeps the working-directory rule out of the child's score.
    posix_spawn_file_actions_addchdir_np(&fa, "/");
    // posix_spawn returns an error number; only 0 means pid_ now names a running child.
    int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

TEST(LiveScan, FindsAMinerLookalikeByProcessNetworkAndSignature) {
  TmpTree t("vesk-live-");
  std::string exe = t.file(".x/xmrig");
  std::filesystem::create_directories(t.file(".x"));
  // The appended marker with this run's path makes the copy's MD5 unique to this file, not to the
  // system's bash.
  std::filesystem::copy_file("/usr/bin/bash", exe);
  { std::ofstream(exe, std::ios::app | std::ios::binary) << "\nvesk-live-marker " << t.path(); }
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::string body = testing::readAll(exe);

  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 from the zeroed address lets the kernel choose; getsockname reads the chosen port back.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  Child child;
  // The script connects descriptor 3 to the listener and blocks reading it, keeping the connection
  // open through the scan; the arguments after it still put a pool URL on the command line.
  ASSERT_TRUE(child.start(
      exe,
      {exe, "-c", "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(port) + " && read -r -u 3 line",
       "stratum+tcp://pool.invalid:3333", "--donate-level=1"}));
  pollfd pfd{listener, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 20000), 1) << "the look-alike never connected";
  int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);

  TempDir db;
  // The line is md5:size:name of the copy as read after the marker and the chmod.
  db.write("live.hdb", base::md5Hex(body) + ":" + std::to_string(body.size()) + ":Vesk.Live\n");
  config::Threat cfg;
  cfg.MaxFileSizeKB = 512;
  cfg.MaxFilesPerDir = 2000;
  cfg.MinScoreAlert = 4;
  cfg.ExtraPoolPorts = {port};
  cfg.SignatureDB.Enabled = true;
  cfg.SignatureDB.Path = db.path();
  cfg.SignatureDB.MaxScanSizeMB = 5;
  auto scanner = NewScanner(cfg);  // the real /proc and /etc
  auto found = scanner->Scan(1700000000);

  // Only findings for the child's PID or the copy's path count; the rest of the host may report
  // too.
  std::vector<const Finding*> mine;
  for (const auto& f : found) {
    if (f.PID == child.pid() || f.Path == exe) mine.push_back(&f);
  }
  // Process, network and signature in that order; the process score is 5 for the name, 4 for the
  // pool command line, 3 for /tmp and 2 for the hidden directory, 14 in all.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(mine[0]->Type, "process");
  EXPECT_EQ(mine[0]->Name, "xmrig");
  EXPECT_EQ(mine[0]->Path, exe);
  EXPECT_EQ(mine[0]->Score, 14);
  EXPECT_EQ(mine[0]->Severity, "high");
  EXPECT_EQ(mine[0]->Reasons.size(), 4u);
  EXPECT_EQ(mine[1]->Type, "network");
  EXPECT_EQ(mine[1]->PID, child.pid());
  EXPECT_EQ(mine[1]->Score, 4);
  EXPECT_EQ(mine[1]->Reasons, std::vector<std::string>{"连接疑似矿池端口 " + std::to_string(port)});
  EXPECT_EQ(mine[2]->Type, "signature");
  EXPECT_EQ(mine[2]->Name, "Vesk.Live");
  EXPECT_EQ(mine[2]->Score, 10);
  ::close(conn);
  ::close(listener);
}

// A miner that deletes its binary after starting is still matched by its hash, and
// a program started through a link named like the process is not taken for a
// disguise.
TEST(LiveScan, DeletedExecutableIsMatchedAndALinkNameIsTheSameProgram) {
  TmpTree t("vesk-live-del-");
  std::string exe = t.file("worker");
  std::filesystem::copy_file("/usr/bin/sleep", exe);
  { std::ofstream(exe, std::ios::app | std::ios::binary) << "\nvesk-deleted-marker " << t.path(); }
  std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
  std::string body = testing::readAll(exe);
  std::string link = t.file("napper");
  // Started through this relative link, the child's comm becomes napper while its exe resolves to
  // worker; commLinksToExe records that the name came from a link to the same file.
  std::filesystem::create_symlink("worker", link);

  Child deleted, linked;
  ASSERT_TRUE(deleted.start(exe, {exe, "60"}));
  ASSERT_TRUE(linked.start(link, {link, "60"}));
  // Polls up to 2 s for the exec to take effect.
  for (int i = 0; i < 200 && readProcInfo("/proc", linked.pid()).comm != "napper"; ++i)
    ::usleep(10000);
  ProcInfo viaLink = readProcInfo("/proc", linked.pid());
  EXPECT_EQ(viaLink.comm, "napper");
  EXPECT_EQ(viaLink.exe, exe);
  EXPECT_TRUE(viaLink.commLinksToExe);
  for (const auto& r : scoreProcess(viaLink, NewSignatures({}, {})).reasons)
    EXPECT_EQ(r.find("不一致"), std::string::npos) << r;
  // Both children must be running the copy before the link and the file are removed.
  for (int i = 0; i < 200 && readProcInfo("/proc", deleted.pid()).comm != "worker"; ++i)
    ::usleep(10000);
  std::filesystem::remove(link);
  std::filesystem::remove(exe);

  TempDir db;
  db.write("d.hsb", base::sha256Hex(body) + ":" + std::to_string(body.size()) + ":Vesk.Deleted\n");
  config::Threat cfg;
  cfg.SignatureDB.Enabled = true;
  cfg.SignatureDB.Path = db.path();
  cfg.SignatureDB.MaxScanSizeMB = 5;
  auto scanner = NewScanner(cfg);
  // Only the signature scan runs; with the path gone, the hit can come only from the running
  // processes.
  auto found = scanner->scanSignatures();
  std::vector<Finding> mine;
  for (const auto& f : found)
    if (f.Name == "Vesk.Deleted") mine.push_back(f);
  // Both children run the same file, so there is one hit, reported under the path the executable
  // had.
  ASSERT_EQ(mine.size(), 1u) << FindingsJSON(found);  // two processes, one file
  EXPECT_EQ(mine[0].Path, exe);
  EXPECT_EQ(mine[0].Reasons, std::vector<std::string>{"病毒库命中(sha256): Vesk.Deleted"});
}

}  // namespace
}  // namespace vesk::threat
