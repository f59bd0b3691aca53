// vesk-probe against programs that local users could run to turn it against vesk:
// each runs as nobody, and the probe must finish in its time, name nothing it was
// not shown, and let every thread go.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "probe/names.h"
#include "probewire/client.h"
#include "support/as_nobody.h"
#include "support/hostile_programs.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"
#include "support/traced_target.h"

namespace vesk::probe {
namespace {

using Clock = std::chrono::steady_clock;
using testing::Child;
using testing::TempDir;

// A directory nobody can read and run programs from.
class SharedDir {
 public:
  SharedDir() { ::chmod(dir_.path().c_str(), 0755); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  const std::string& path() const { return dir_.path(); }
  // Compiles source into name with cc and the extra arguments; "" on success.
  std::string compile(const std::string& name, const std::string& source,
                      const std::vector<std::string>& extra = {}) const {
    const std::string src = dir_.write(name + ".c", source);
    std::vector<std::string> argv = {"cc", "-O1", "-o", file(name), src};
    argv.insert(argv.end(), extra.begin(), extra.end());
    testing::RunOutcome r = testing::runToEnd(argv);
    ::chmod(file(name).c_str(), 0755);
    return r.status == 0 ? "" : r.output;
  }

 private:
  TempDir dir_;
};

std::vector<std::string> asNobody(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  return argv;
}

std::string statusField(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return line.substr(key.size() + 2);
  return "";
}

struct ProbeResult {
  probewire::ProbeRun run;
  double seconds = 0;
  std::string folded() const { return probewire::field(run.fields, "folded"); }
};

ProbeResult sample(pid_t pid, double seconds, const std::string& job = "native") {
  const Clock::time_point t0 = Clock::now();
  ProbeResult r;
  r.run =
      probewire::RunProbe({job, std::to_string(pid), std::to_string(seconds)},
                          std::chrono::milliseconds(static_cast<int64_t>(1000 * (seconds + 10))));
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  return r;
}

TEST(Probe, RunsWithoutRightsOrEnvironment) {
  Child target({"sleep", "30"});
  ProbeResult r = sample(target.pid(), 0, "sandbox-check");
  ASSERT_EQ(r.run.ended, "");
  const probewire::Fields& f = r.run.fields;
  EXPECT_EQ(probewire::field(f, "uid").find('0'), std::string::npos) << probewire::field(f, "uid");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The sanitizers' runtimes need the calls the allow-list refuses: it is not loaded there.
  for (const char* call : {"open", "socket", "kill", "ptrace", "exec"})
    EXPECT_EQ(probewire::field(f, call), "Operation not permitted") << call;
#endif
  EXPECT_EQ(probewire::field(f, "environment"), "");
}

// A stripped library without a build-id names its debug file beside it; the name
// is a link to a FIFO, to /dev/zero, or to the user's own terminal. The probe never
// follows it: it finds debug files only by build-id, in root's directory.
TEST(Probe, DebugLinksNamedByALibraryAreNeverFollowed) {
  ASSERT_TRUE(testing::canRunAsNobody());
  int master = -1, slave = -1;
  char slaveName[128] = {};
  ASSERT_EQ(::openpty(&master, &slave, slaveName, nullptr, nullptr), 0);
  ::close(slave);
  struct Case {
    const char* name;
    std::string target;
  } cases[] = {{"fifo", ""}, {"dev-zero", "/dev/zero"}, {"terminal", slaveName}};
  for (Case& c : cases) {
    SharedDir dir;
    std::string err;
    ASSERT_NE(testing::buildDebugLinkSpinner(dir.path(), c.target, &err), "") << err;
    Child spinner(asNobody({dir.file("spin")}));
    testing::waitForExec(spinner.pid(), dir.file("spin"));
    ProbeResult r = sample(spinner.pid(), 1);
    EXPECT_EQ(r.run.ended, "") << c.name;
    EXPECT_LT(r.seconds, 6) << c.name;
    EXPECT_NE(r.folded().find("main;spin_in_lib "), std::string::npos) << c.name << r.folded();
    testing::expectReleased(spinner.pid());
  }
  ::close(master);
}

const char* kSpinLib = R"(volatile unsigned long spin_counter;
void spin_in_lib(void) { for (;;) spin_counter++; }
)";
const char* kSpinMain = R"(void spin_in_lib(void);
int main(void) { spin_in_lib(); return 0; }
)";

// In their own mount namespace a user maps a library from a tmpfs; at the same path
// in vesk's namespace a link points at a library only root may read. The probe is
// given the file that is mapped, never what the path names here.
TEST(Probe, MappedFilesAreTheFilesMapped) {
  ASSERT_TRUE(testing::canRunAsNobody());
  TempDir secretDir;  // 0700 root
  const std::string secretSrc =
      secretDir.write("secret.c",
                      "void root_only_secret_function(void) { for (;;) {} }\n"
                      "void spin_in_lib(void) { root_only_secret_function(); }\n");
  const std::string secret = secretDir.file("libsecret.so");
  ASSERT_EQ(testing::runToEnd({"cc", "-shared", "-fPIC", "-o", secret, secretSrc}).status, 0);
  ::chmod(secret.c_str(), 0600);

  SharedDir dir;
  ASSERT_EQ(dir.compile("libspin.so", kSpinLib, {"-shared", "-fPIC"}), "");
  ASSERT_EQ(dir.compile("spin", kSpinMain,
                        {"-L" + dir.path(), "-lspin", "-Wl,-rpath," + dir.path() + "/lib"}),
            "");
  // Here: lib/libspin.so is a link to root's library. In the user's namespace: a
  // tmpfs over lib/ holding the user's own library.
  ASSERT_EQ(::mkdir((dir.path() + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(secret.c_str(), (dir.path() + "/lib/libspin.so").c_str()), 0);
  const std::string script = dir.path() + "/run.sh";
  {
    std::ofstream out(script);
    out << "mount -t tmpfs none " << dir.path() << "/lib && cp " << dir.file("libspin.so") << " "
        << dir.path() << "/lib/ && exec " << dir.file("spin") << "\n";
  }
  Child spinner(asNobody({"unshare", "-Urm", "sh", script}));
  testing::waitForExec(spinner.pid(), dir.file("spin"));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ProbeResult r = sample(spinner.pid(), 1);
  EXPECT_EQ(r.run.ended, "");
  EXPECT_NE(r.folded().find("spin_in_lib"), std::string::npos) << r.folded();
  EXPECT_EQ(r.folded().find("root_only_secret_function"), std::string::npos) << r.folded();
  testing::expectReleased(spinner.pid());
}

using testing::demangleBomb;

TEST(Names, DemanglingIsBounded) {
  const std::string bomb = demangleBomb(30, 'A');
  ASSERT_LT(bomb.size(), 260u);
  const Clock::time_point t0 = Clock::now();
  const std::string out = boundedDemangle(bomb);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 5);
  EXPECT_EQ(out.size(), kMaxName + 3) << out.substr(0, 80);
  EXPECT_EQ(out.substr(out.size() - 3), "...");
  EXPECT_EQ(out.rfind("f(B<B<B<", 0), 0u) << out.substr(0, 80);
  struct {
    std::string in, out;
  } cases[] = {
      {"_ZN3foo3barEi", "foo::bar(int)"},
      {"plain_c_name", "plain_c_name"},
      {"_Znot a name", "_Znot a name"},
      {std::string("bad\nname"), "bad\\x0aname"},
      {std::string(2000, 'x'), std::string(kMaxName, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(boundedDemangle(c.in), c.out) << c.in.substr(0, 40);
}

// Four threads spin in functions whose names demangle to gigabytes.
TEST(Probe, NamesThatDemangleToGigabytesAreCut) {
  ASSERT_TRUE(testing::canRunAsNobody());
  SharedDir dir;
  std::string err;
  ASSERT_NE(testing::buildDemangleBombs(dir.path(), &err), "") << err;
  Child target(asNobody({dir.file("bombs")}));
  testing::waitForExec(target.pid(), dir.file("bombs"));
  ProbeResult r = sample(target.pid(), 2);
  EXPECT_EQ(r.run.ended, "");
  EXPECT_LT(r.seconds, 8);
  const std::string folded = r.folded();
  EXPECT_NE(folded.find("f(B<B<B<"), std::string::npos) << folded.substr(0, 300);
  EXPECT_LT(folded.size(), 64u << 10);
  testing::expectReleased(target.pid());
}

// A thread vforks over and over; each child waits while its parent is traced. A
// thread seized as it enters vfork never stops: it is left alone, and let go when
// the tracer exits.
TEST(Probe, AThreadThatNeverStopsIsLeftAlone) {
  ASSERT_TRUE(testing::canRunAsNobody());
  SharedDir dir;
  std::string err;
  ASSERT_NE(testing::buildVforker(dir.path(), &err), "") << err;
  Child target(asNobody({dir.file("vforker")}));
  testing::waitForExec(target.pid(), dir.file("vforker"));
  ProbeResult r = sample(target.pid(), 2);
  EXPECT_EQ(r.run.ended, "");
  EXPECT_LT(r.seconds, 8);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  testing::expectReleased(target.pid());
}

// The probe killed in the middle (as a parser's crash or the kernel's limits would)
// leaves one line that says so.
TEST(Probe, AProbeThatDiesSaysSo) {
  TempDir work;
  std::string err;
  const std::string bin = testing::buildNativeSpinner(work.path(), &err);
  ASSERT_FALSE(bin.empty()) << err;
  Child spinner({bin});
  testing::waitForExec(spinner.pid(), bin);
  const std::string cmdline =
      std::string("vesk-probe") + '\0' + "native" + '\0' + std::to_string(spinner.pid()) + '\0';
  std::thread killer([&] {
    // This test's probe: the process of the probe's uid forked from this job's tracer.
    for (int i = 0; i < 200; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename();
        if (name.empty() || name[0] < '0' || name[0] > '9') continue;
        const pid_t pid = std::stoi(name);
        const std::string uid = statusField(pid, "Uid");
        if (uid.rfind("0", 0) == 0 || uid.empty()) continue;
        const std::string cmd = testing::readAll("/proc/" + name + "/cmdline");
        if (cmd.find(cmdline) == std::string::npos) continue;
        ::kill(pid, SIGKILL);
        return;
      }
    }
  });
  ProbeResult r = sample(spinner.pid(), 3);
  killer.join();
  EXPECT_EQ(r.run.ended, "probe ended: killed by signal 9 (Killed)");
  testing::expectReleased(spinner.pid());
}

}  // namespace
}  // namespace vesk::probe
