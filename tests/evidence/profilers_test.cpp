#include "evidence/profilers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "command/runner.h"
#include "evidence/files.h"
#include "evidence/hotspot.h"
#include "procfs/read.h"
#include "support/loopback_http.h"
#include "support/proc_fixtures.h"
#include "support/temp_dir.h"

namespace vesk::evidence {
namespace {

using testing::readAll;
using testing::TempDir;

std::string realPath() {
  const char* p = std::getenv("PATH");
  return p ? p : "";
}

// A fake /proc/<pid> with the given command line (NUL-separated), name and exe link.
void fakeProc(const TempDir& root, int pid, const std::string& cmdline, const std::string& comm,
              const std::string& exe) {
  const std::string id = std::to_string(pid);
  root.write(id + "/cmdline", cmdline);
  root.write(id + "/comm", comm + "\n");
  if (!exe.empty()) ::symlink(exe.c_str(), root.file(id + "/exe").c_str());
}

TEST(DetectLang, LabelsByTableNameAndBaseNames) {
  TempDir root;
  const std::string url = "http://127.0.0.1:1/debug/pprof";
  fakeProc(root, 100, std::string("/srv/bin/api-server\0-c\0x", 24), "api-server",
           "/srv/bin/api-server");
  fakeProc(root, 101, std::string("java\0-jar\0/opt/apps/billing.jar", 31), "java",
           "/usr/lib/jvm/bin/java");
  fakeProc(root, 102, "", "Python3.11", "/usr/local/bin/Python3.11");
  fakeProc(root, 103, std::string("/opt/venv/bin/PYTHON\0app.py", 27), "env", "/usr/bin/env");
  fakeProc(root, 104,
           std::string("sleep\0"
                       "60",
                       8),
           "sleep", "/usr/bin/sleep");
  fakeProc(root, 105, std::string("/usr/bin/python3\0-c\0pass", 24), "python3", "");
  fakeProc(root, 106, std::string("/opt/es/bin/elasticsearch\0-d", 28), "elasticsearch",
           "/opt/es/bin/elasticsearch");
  root.write("106/maps",
             "7f10a000-7f10b000 r--p 00000000 08:01 42 /usr/lib/jvm/java-17/lib/server/libjvm.so\n"
             "7f20a000-7f20b000 r--p 00000000 08:01 43 /usr/lib/x86_64-linux-gnu/libc.so.6\n");
  fakeProc(root, 107, std::string("/usr/bin/jsvc\0-user\0tomcat", 26), "jsvc", "/usr/bin/jsvc");
  fakeProc(root, 108, std::string("./tool\0x", 8), "tool", "/srv/tool");
  root.write("108/maps", "7f10a000-7f10b000 r--p 00000000 08:01 42 /srv/libjvm.so.bak\n");
  struct {
    int pid;
    std::map<std::string, std::string> targets;
    std::string lang, url;
  } cases[] = {
      {100, {{"api-server", url}}, "go", url},     // the name equals a key
      {101, {{"bill", url}}, "go", url},           // a key inside the command line
      {101, {{"billing.jar2", url}}, "java", ""},  // the JDK's launcher
      {102, {}, "python", ""},                     // the executable's base name, any case
      {103, {}, "python", ""},                     // the first word of the command line
      {104, {{"", url}}, "native", ""},            // an empty key matches nothing
      {104, {}, "native", ""},
      {105, {}, "python", ""},  // no exe link: the command line decides
      {106, {}, "java", ""},    // a launcher of its own, libjvm.so mapped
      {107, {}, "java", ""},
      {108, {}, "native", ""},  // a file that only starts like libjvm.so
      {999, {}, "native", ""},  // gone
  };
  for (const auto& c : cases) {
    LangResult r = DetectLang(c.pid, c.targets, root.path());
    EXPECT_EQ(r.lang, c.lang) << c.pid;
    EXPECT_EQ(r.pprofURL, c.url) << c.pid;
  }
}

// Writes a file of the given size (sparse) with text at offset.
std::string fileWith(const TempDir& dir, const std::string& name, off_t size, off_t offset,
                     const std::string& text) {
  std::string p = dir.file(name);
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_EQ(::ftruncate(fd, size), 0);
  if (!text.empty()) {
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), offset), static_cast<ssize_t>(text.size()));
  }
  ::close(fd);
  return p;
}

TEST(GoExecutable, ScanReadsAtMostTheFirst64MiB) {
  TempDir dir;
  const off_t MiB = 1 << 20;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
  ::mkdir(dir.file("subdir").c_str(), 0755);
  struct {
    std::string path;
    bool go;
  } cases[] = {
      {fileWith(dir, "pclntab", 4096, 10, ".gopclntab"), true},
      {fileWith(dir, "buildid", 4096, 4000, std::string("\xff Go\0go.buildid", 15)), true},
      {fileWith(dir, "plain", 4096, 10, "gopclntab go buildid .go.buildinfo"), false},
      {fileWith(dir, "across-the-buffer-seam", 3 * MiB, MiB - 5, "go.buildid"), true},
      {fileWith(dir, "at-the-end", 2 * MiB, 2 * MiB - 10, ".gopclntab"), true},
      {fileWith(dir, "end-at-limit", 64 * MiB + 1, 64 * MiB - 10, ".gopclntab"), true},
      // One marker straddles the 64 MiB limit, the other lies beyond it.
      {fileWith(dir, "beyond", 65 * MiB, 64 * MiB - 5, ".gopclntab.....go.buildid"), false},
      {fileWith(dir, "empty", 0, 0, ""), false},
      {dir.file("fifo"), false},  // must not block
      {dir.file("subdir"), false},
      {dir.file("missing"), false},
      {"/dev/zero", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(scanGoMarkers(c.path), c.go) << c.path;
  for (const std::string& data :
       std::vector<std::string>{".gopclntab", "xxgo.buildid", "go.buildi.gopclnta", "..gopclntab",
                                std::string("\0go.buildidd", 12), "", "go.build"})
    EXPECT_EQ(containsGoMarkers(data), data.find(".gopclntab") != std::string::npos ||
                                           data.find("go.buildid") != std::string::npos)
        << data;

  // Every position in buffers around the 16-byte strides of the search; the filler
  // holds the first and last bytes of the markers, so candidates abound.
  const std::string markers[] = {".gopclntab", "go.buildid"};
  for (size_t len : {10, 24, 25, 26, 41, 100}) {
    std::string filler;
    while (filler.size() < len) filler += ".bgd";
    filler.resize(len);
    EXPECT_FALSE(containsGoMarkers(filler)) << len;
    for (size_t off = 0; off + 10 <= len; ++off)
      for (const auto& m : markers) {
        std::string buf = filler;
        buf.replace(off, m.size(), m);
        EXPECT_TRUE(containsGoMarkers(buf)) << m << " at " << off << " of " << len;
        buf[off + 4] = 'X';
        EXPECT_FALSE(containsGoMarkers(buf)) << m << " at " << off << " of " << len;
      }
  }

  // With readelf only real section names count; without it the scan decides.
  const std::string textOnly = dir.file("pclntab");
  EXPECT_FALSE(hasGopclntab(textOnly));
  EXPECT_FALSE(hasGopclntab("/proc/self/exe"));
  EXPECT_FALSE(hasGopclntab(dir.file("fifo")));
  EXPECT_FALSE(hasGopclntab("/usr/bin/sleep"));
  TempDir empty;
  testing::PathOverride path(empty.path());
  EXPECT_TRUE(hasGopclntab(textOnly));
  EXPECT_FALSE(hasGopclntab(dir.file("plain")));
  EXPECT_FALSE(hasGopclntab(dir.file("fifo")));
}

TEST(BashQuote, QuotesLikePercentQAndKeepsTheShellOut) {
  EXPECT_EQ(bashQuote("/a b/c"), "\"/a b/c\"");
  EXPECT_EQ(bashQuote("PID 7 CPU"), "\"PID 7 CPU\"");
  EXPECT_EQ(bashQuote("x\"y\\z"), "\"x\\\"y\\\\z\"");
  EXPECT_EQ(bashQuote("$(id)`id`"), "\"\\$(id)\\`id\\`\"");
  // What bash makes of it is the original text.
  for (const std::string s : {"plain", "a b", "q\"uo\\te", "$HOME $(touch x) `id` !x 'y'"}) {
    command::RunResult r =
        command::RunRC(command::seconds(10), "bash", {"-c", "printf %s " + bashQuote(s)});
    EXPECT_EQ(r.text, s);
  }
}

TEST(Fetch, StatusBodiesAndTransferFailures) {
  // Stands for a service that trusts requests from this host (a metadata endpoint).
  testing::LoopbackHTTP secret([](const std::string&) {
    testing::LoopbackHTTP::Reply r;
    r.body = "vesk-secret-token";
    return r;
  });
  testing::LoopbackHTTP server([&secret](const std::string& target) {
    testing::LoopbackHTTP::Reply r;
    if (target == "/ok") r.body = "profile-bytes";
    if (target == "/missing") {
      r.status = 404;
      r.body = std::string(150, 'a') + std::string(150, 'b');
    }
    if (target == "/hang") r.hang = true;
    if (target == "/stall") {
      r.body = std::string(1000, 'x');
      r.stallBody = true;
    }
    if (target == "/moved") {
      r.status = 302;
      r.location = "/ok";
    }
    if (target == "/to-secret") {
      r.status = 307;
      r.location = secret.url("/latest/credentials");
    }
    if (target == "/to-file") {
      r.status = 302;
      r.location = "file:///etc/hostname";
    }
    if (target == "/limit" || target == "/limit-unsized") {
      r.body = std::string(1000, 'p');
      r.unsized = target == "/limit-unsized";
    }
    if (target == "/huge" || target == "/huge-unsized") {
      r.body = std::string(kMaxDownloadBytes + 1, 'h');
      r.unsized = target == "/huge-unsized";
    }
    return r;
  });
  Reply ok = fetch(server.url("/ok"), command::seconds(5));
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.valueOr(""), "profile-bytes");

  Reply missing = fetch(server.url("/missing"), command::seconds(5));
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "HTTP 404: " + std::string(150, 'a') + std::string(50, 'b'));

  // A redirect is an error reply, wherever it points.
  for (const auto& [path, status] :
       {std::pair{"/moved", 302}, std::pair{"/to-secret", 307}, std::pair{"/to-file", 302}}) {
    Reply r = fetch(server.url(path), command::seconds(5));
    EXPECT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "HTTP " + std::to_string(status) + ": redirects are not followed");
  }
  EXPECT_TRUE(secret.targets().empty());

  // The body bound, with and without a length announced ahead.
  for (const std::string path : {"/limit", "/limit-unsized"}) {
    EXPECT_TRUE(fetch(server.url(path), command::seconds(5), "", 1000).ok()) << path;
    Reply r = fetch(server.url(path), command::seconds(5), "", 999);
    EXPECT_FALSE(r.ok()) << path;
  }
  for (const std::string path : {"/huge", "/huge-unsized"}) {
    Reply r = fetch(server.url(path), command::seconds(20));
    EXPECT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), "Get \"" + server.url(path) + "\": profile larger than 64 MiB");
  }

  for (const std::string path : {"/hang", "/stall"}) {
    Reply r = fetch(server.url(path), command::Millis(400));
    EXPECT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().rfind("Get \"" + server.url(path) + "\": ", 0), 0u) << r.error();
  }
  Reply refused = fetch("http://127.0.0.1:1/x", command::seconds(5));
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("Get \"http://127.0.0.1:1/x\": ", 0), 0u) << refused.error();
}

TEST(Pprof, EveryDownloadIsTriedAndEveryFailureLeavesItsFile) {
  testing::LoopbackHTTP server([](const std::string& target) {
    testing::LoopbackHTTP::Reply r;
    if (target == "/debug/pprof/profile?seconds=2") {
      r.status = 404;
      r.body = "no cpu";
    } else if (target == "/debug/pprof/goroutine?debug=2") {
      r.body = "goroutine 1 [running]:\nmain.x()\n\t/a/b/c.go:1 +0x1\n";
    } else if (target == "/debug/pprof/heap" || target == "/debug/pprof/block") {
      r.body = "garbage";
    } else if (target == "/debug/pprof/mutex") {
      r.status = 500;
    } else {
      r.status = 404;
    }
    return r;
  });
  // The test process itself owns the server's socket, so it is the suspect.
  const int64_t me = ::getpid();
  const std::string go = "go-" + std::to_string(me) + "-";
  TempDir dir;
  ASSERT_TRUE(collectPprof(dir.path(), me, server.url("/debug/pprof///"), 2));
  const std::string base = server.url("/debug/pprof");
  EXPECT_EQ(
      server.targets(),
      (std::vector<std::string>{"/debug/pprof/profile?seconds=2", "/debug/pprof/goroutine?debug=2",
                                "/debug/pprof/heap", "/debug/pprof/mutex", "/debug/pprof/block",
                                "/debug/pprof/allocs", "/debug/pprof/threadcreate"}));
  EXPECT_EQ(readAll(dir.file(go + "cpu.err")),
            "GET " + base + "/profile?seconds=2\nHTTP 404: no cpu\n");
  EXPECT_EQ(readAll(dir.file(go + "goroutine.txt")),
            "goroutine 1 [running]:\nmain.x()\n\t/a/b/c.go:1 +0x1\n");
  EXPECT_EQ(readAll(dir.file(go + "heap.pb.gz")), "garbage");
  EXPECT_EQ(readAll(dir.file(go + "block.pb.gz")), "garbage");
  for (const char* name : {"mutex", "allocs", "threadcreate"})
    EXPECT_EQ(readAll(dir.file(go + name + ".pb.gz.err")), "fetch failed\n");
  // go tool pprof cannot read garbage: the SVG render leaves its text, the table nothing.
  if (command::look("go")) {
    EXPECT_FALSE(fileExists(dir.file(go + "heap.svg")));
    EXPECT_FALSE(readAll(dir.file(go + "heap.svg.err")).empty());
    EXPECT_FALSE(fileExists(dir.file(go + "block.txt")));
  }
  EXPECT_FALSE(fileExists(dir.file(go + "cpu.svg.err")));
  // Without a CPU profile the goroutine dump names the hotspot.
  EXPECT_EQ(Line(ExtractHotspot(dir.path(), me, "go", "process_cpu")),
            "hotspot(cpu): main.x  b/c.go:1  running goroutine");

  // Without the go tool the downloads are kept and nothing is rendered.
  TempDir bare, empty;
  {
    testing::PathOverride path(empty.path());
    ASSERT_TRUE(collectPprof(bare.path(), me, base, 2));
  }
  EXPECT_EQ(readAll(bare.file(go + "heap.pb.gz")), "garbage");
  EXPECT_FALSE(fileExists(bare.file(go + "heap.svg")));
  EXPECT_FALSE(fileExists(bare.file(go + "heap.svg.err")));
}

TEST(Pprof, NothingDownloadedFallsBackToPerf) {
  testing::LoopbackHTTP failing([](const std::string&) {
    testing::LoopbackHTTP::Reply r;
    r.status = 500;
    return r;
  });
  TempDir dir, empty;
  testing::PathOverride path(empty.path());  // no perf either
  const int64_t me = ::getpid();
  EXPECT_FALSE(collectPprof(dir.path(), me, failing.url("/debug/pprof"), 1));
  for (const char* f : {"cpu.err", "goroutine.txt.err", "heap.pb.gz.err", "mutex.pb.gz.err",
                        "block.pb.gz.err", "allocs.pb.gz.err", "threadcreate.pb.gz.err"})
    EXPECT_TRUE(fileExists(dir.file("go-" + std::to_string(me) + "-" + f))) << f;
  EXPECT_FALSE(CollectGo(dir.path(), 5, "http://127.0.0.1:1/debug/pprof", 1, 1));
  EXPECT_EQ(readAll(dir.file("perf-5.err")), "[unavailable] perf not installed\n");
  // No pprof endpoint configured: straight to perf.
  EXPECT_FALSE(CollectGo(dir.path(), 6, "", 1, 1));
  EXPECT_FALSE(fileExists(dir.file("go-6-cpu.err")));
  EXPECT_EQ(readAll(dir.file("perf-6.err")), "[unavailable] perf not installed\n");
}

// The real Go toolchain builds a service with net/http/pprof; its profiles are
// downloaded and read by the real go tool pprof.
class GoService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (command::look("go")) service_ = new testing::GoPprofService();
  }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  void SetUp() override {
    if (!service_) GTEST_SKIP() << "the go toolchain is not installed";
    ASSERT_EQ(service_->error(), "");
  }
  static testing::GoPprofService* service_;
};
testing::GoPprofService* GoService::service_ = nullptr;

TEST_F(GoService, IsDetectedByTableAndByItsExecutable) {
  const int64_t pid = service_->pid();
  LangResult byKey = DetectLang(pid, {{"vesk-pprof-svc", service_->baseURL()}});
  EXPECT_EQ(byKey.lang, "go");
  EXPECT_EQ(byKey.pprofURL, service_->baseURL());
  LangResult byExe = DetectLang(pid, {{"no-such-service", "http://127.0.0.1:1"}});
  EXPECT_EQ(byExe.lang, "go");
  EXPECT_EQ(byExe.pprofURL, "");
  EXPECT_TRUE(hasGopclntab(service_->binary()));
  EXPECT_TRUE(scanGoMarkers(service_->binary()));
}

TEST_F(GoService, ProfilesAreDownloadedRenderedAndNameTheHotFunction) {
  TempDir dir;
  const int64_t pid = service_->pid();
  const std::string id = std::to_string(pid);
  // Three seconds give enough samples on a busy machine.
  ASSERT_TRUE(CollectGo(dir.path(), pid, service_->baseURL() + "/", 3, 1));
  for (const char* f :
       {"cpu.pb.gz", "goroutine.txt", "heap.pb.gz", "mutex.pb.gz", "block.pb.gz", "allocs.pb.gz",
        "threadcreate.pb.gz", "mutex.txt", "block.txt", "threadcreate.txt"})
    EXPECT_TRUE(fileExists(dir.file("go-" + id + "-" + f))) << f;
  for (const char* svg : {"cpu", "heap", "allocs"}) {
    // The SVG needs graphviz; without it the render leaves its error text.
    std::string p = dir.file("go-" + id + "-" + svg + ".svg");
    EXPECT_TRUE(fileExists(p) || !readAll(p + ".err").empty()) << svg;
  }
  EXPECT_FALSE(fileExists(dir.file("perf-" + id + ".err")));
  // The flame graphs are drawn without any tool.
  EXPECT_NE(readAll(dir.file("go-" + id + "-cpu-flame.svg")).find("main.busyWork"),
            std::string::npos);
  // and their folded stacks lie beside them for the console.
  EXPECT_NE(readAll(dir.file("go-" + id + "-cpu.folded")).find(";main.busyWork"),
            std::string::npos);
  EXPECT_NE(readAll(dir.file("go-" + id + "-goroutine.txt")).find("main.main.func1"),
            std::string::npos);

  model::Hotspot h = ExtractHotspot(dir.path(), pid, "go", "process_cpu");
  EXPECT_EQ(h.Func, "main.busyWork")
      << command::RunOut(command::seconds(30), "go",
                         {"tool", "pprof", "-top", "-lines", dir.file("go-" + id + "-cpu.pb.gz")});
  EXPECT_EQ(h.Location.rfind("src/main.go:", 0), 0u) << h.Location;
  EXPECT_EQ(h.Evidence.rfind("charged ", 0), 0u) << h.Evidence;
  EXPECT_EQ(h.Evidence.back(), '%');
  EXPECT_EQ(ExtractHotspot(dir.path(), pid, "go", "process_mem").Kind, "mem");
}

// A process whose command line matches a target key is not enough: the URL must
// lead to a listener of that very process.
TEST_F(GoService, ProfilesAreFetchedOnlyFromTheSuspectsOwnListener) {
  testing::LoopbackHTTP elsewhere([](const std::string&) {
    testing::LoopbackHTTP::Reply r;
    r.body = "vesk-not-the-suspects-profile";
    return r;
  });
  const int64_t pid = service_->pid();
  const std::string go = "go-" + std::to_string(pid) + "-";
  TempDir dir, empty;
  testing::PathOverride path(empty.path());  // no perf fallback, no renders
  EXPECT_FALSE(collectPprof(dir.path(), pid, elsewhere.url("/debug/pprof"), 1));
  EXPECT_TRUE(elsewhere.targets().empty());
  EXPECT_EQ(readAll(dir.file(go + "cpu.err")),
            "GET " + elsewhere.url("/debug/pprof") + "/profile?seconds=1\nnot fetched: process " +
                std::to_string(pid) + " does not listen on port " +
                std::to_string(elsewhere.port()) + " of 127.0.0.1\n");
  EXPECT_FALSE(fileExists(dir.file(go + "goroutine.txt.err")));

  // The service's own port, but another process as the suspect.
  testing::Child other({"sleep", "60"});
  TempDir second;
  EXPECT_FALSE(collectPprof(second.path(), other.pid(), service_->baseURL(), 1));
  EXPECT_FALSE(fileExists(second.file("go-" + std::to_string(other.pid()) + "-goroutine.txt")));

  // The service itself, also reached by the name localhost.
  const std::string byName =
      "http://localhost:" + std::to_string(service_->port()) + "/debug/pprof";
  ASSERT_TRUE(collectPprof(dir.path(), pid, byName, 1));
  EXPECT_NE(readAll(dir.file(go + "goroutine.txt")).find("goroutine"), std::string::npos);
}

// The real perf samples a native spinner; the FlameGraph scripts are stand-ins: the
// collapse step counts the spinner's stack lines, the drawing step records its
// arguments and writes a small SVG.
std::string fakeFlameGraph(const std::string& parent) {
  std::string fg = parent + "/Flame Graph $HOME";
  (void)base::mkdirAll(fg);  // a missing directory fails the test below
  testing::writeExecutable(fg + "/stackcollapse-perf.pl",
                           "my $n = 0; while (<STDIN>) { $n++ if /vesk_spin_here/; }\n"
                           "print \"vesk_spin_here $n\\n\";\n");
  testing::writeExecutable(fg + "/flamegraph.pl",
                           "open(my $fh, '>', '" + parent +
                               "/flame-args') or die;\n"
                               "print $fh join(\"|\", @ARGV), \"\\n\"; close($fh);\n"
                               "my $in = join('', <STDIN>);\n"
                               "print \"<svg><!-- $in --></svg>\\n\";\n");
  return fg;
}

// The entries of the build-id cache perf keeps by default in the home.
size_t homeBuildIdEntries() {
  const struct passwd* pw = ::getpwuid(::geteuid());
  std::error_code ec;
  const std::filesystem::path cache = std::filesystem::path(pw ? pw->pw_dir : "/") / ".debug";
  size_t n = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(cache, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

TEST(PerfFlame, RecordsScriptsDrawsAndCleansUp) {
  if (!command::look("perf") || !command::look("cc")) GTEST_SKIP() << "perf or cc is not installed";
  testing::QuietLoginShell shell;
  const size_t cachedBefore = homeBuildIdEntries();
  TempDir dir;
  std::string error;
  std::string bin = testing::buildNativeSpinner(dir.path(), &error);
  ASSERT_FALSE(bin.empty()) << error;
  testing::Child spinner({bin});
  ASSERT_GT(spinner.pid(), 0);
  const int64_t pid = spinner.pid();
  const std::string id = std::to_string(pid);

  // Without the FlameGraph scripts the built-in renderer draws the samples.
  TempDir plain;
  const std::string missing = dir.file("no-flamegraph");
  bool drawn = collectPerfFlame(plain.path(), pid, 1, "fp", missing);
  std::string err = readAll(plain.file("perf-" + id + ".err"));
  if (err == "perf record failed\n") {
    auto left = base::listDir(plain.path());
    EXPECT_EQ(left.valueOr({}), std::vector<std::string>{"perf-" + id + ".err"});
    command::RunResult probe = command::RunRC(
        command::seconds(20), "perf",
        {"record", "-F", "99", "-p", id, "-g", "-o", dir.file("probe.data"), "--", "sleep", "0.2"});
    GTEST_SKIP() << "perf events are not permitted here: " << probe.text;
  }
  EXPECT_TRUE(drawn) << err;
  EXPECT_NE(readAll(plain.file("go-" + id + "-perf-flame.svg")).find("vesk_spin_here"),
            std::string::npos);
  EXPECT_FALSE(fileExists(plain.file("perf-" + id + ".data")));
  EXPECT_FALSE(fileExists(plain.file("perf-" + id + ".script")));
  EXPECT_NE(readAll(plain.file("perf-" + id + ".folded")).find("vesk_spin_here"),
            std::string::npos);
  EXPECT_EQ(homeBuildIdEntries(), cachedBefore);  // no binary copied into the cache

  // An incident directory whose name the shell must not interpret.
  const std::string inc = dir.path() + "/inc $(touch pwned) `touch pwned2`";
  (void)base::mkdirAll(inc);  // a missing directory fails the test below
  ASSERT_TRUE(collectPerfFlame(inc, pid, 1, "dwarf", fakeFlameGraph(dir.path())));
  std::string svg = readAll(inc + "/go-" + id + "-perf-flame.svg");
  ASSERT_EQ(svg.rfind("<svg><!-- vesk_spin_here ", 0), 0u) << svg;
  int64_t stacks = 0;
  ASSERT_TRUE(base::parseInt(base::trim(svg.substr(25, svg.find(" -->") - 25)), stacks)) << svg;
  EXPECT_GT(stacks, 0);
  EXPECT_EQ(readAll(dir.file("flame-args")), "--title|PID " + id + " CPU\n");
  // The console's folded text is written whichever way the SVG is drawn.
  EXPECT_NE(readAll(inc + "/perf-" + id + ".folded").find("vesk_spin_here"), std::string::npos);
  for (const std::string& left :
       {"perf-" + id + ".data", "perf-" + id + ".data.old", "perf-" + id + ".script",
        "perf-" + id + ".err", std::string("pwned")})
    EXPECT_FALSE(base::pathExists(inc + "/" + left)) << left;
  EXPECT_FALSE(base::pathExists("pwned"));
  EXPECT_FALSE(base::pathExists("pwned2"));

  // A process that is gone cannot be recorded, neither with dwarf nor with fp.
  testing::Child gone({"true"});
  int64_t gonePid = gone.pid();
  gone.wait();
  EXPECT_FALSE(collectPerfFlame(plain.path(), gonePid, 1, "dwarf", missing));
  EXPECT_FALSE(fileExists(plain.file("go-" + std::to_string(gonePid) + "-perf-flame.svg")));
  EXPECT_EQ(readAll(plain.file("perf-" + std::to_string(gonePid) + ".err")),
            "perf record failed\n");
}

// perf's working files go on every way out, and perf keeps its build ids in a
// directory of its own instead of the home's cache. perf cannot sample here (no perf
// events in this VM), so a stand-in plays it: it logs its arguments, writes the
// recording and a build-id entry where it is told, and prints the given script text.
TEST(PerfFlame, WorkingFilesAndBuildIdsAreRemovedOnEveryPath) {
  const std::string sample =
      "spin 42 1.0:   1 cpu-clock: \n\t    55d0c0a01139 vesk_spin_here+0x10 (/x/spin)\n\n";
  struct {
    const char* name;
    int recordExit;
    std::string scriptText;
    bool drawn;
    std::string err;
    int records;  // dwarf, then fp after a failure
  } cases[] = {
      {"record fails", 1, "", false, "perf record failed\n", 2},
      {"no stacks", 0, "# no samples\n", false, "perf recorded no stacks\n", 1},
      {"drawn", 0, sample, true, "", 1},
  };
  for (const auto& c : cases) {
    TempDir tools, inc;
    const std::string log = tools.file("perf.log");
    testing::writeExecutable(
        tools.file("perf"),
        "#!/bin/sh\n"
        "echo \"$*\" >> " +
            log +
            "\n"
            "if [ \"$1\" = --buildid-dir ]; then mkdir -p \"$2/.build-id/ab\" && "
            "touch \"$2/.build-id/ab/copied-binary\"; shift 2; fi\n"
            "case \"$1\" in\n"
            "record) while [ $# -gt 1 ]; do [ \"$1\" = -o ] && echo data > \"$2\"; "
            "shift; done; exit " +
            std::to_string(c.recordExit) +
            ";;\n"
            "script) printf '%s' '" +
            c.scriptText + "';;\nesac\n");
    testing::PathOverride path(tools.path() + ":/usr/bin:/bin");
    EXPECT_EQ(collectPerfFlame(inc.path(), 42, 1, "dwarf", tools.file("no-flamegraph")), c.drawn)
        << c.name << readAll(inc.file("go-42-perf-flame.svg"));
    auto left = base::listDir(inc.path());
    ASSERT_TRUE(left);
    std::vector<std::string> want;
    if (!c.err.empty()) want.push_back("perf-42.err");
    if (c.drawn) want.push_back("go-42-perf-flame.svg");
    if (c.drawn) want.push_back("perf-42.folded");  // evidence the console draws from
    std::sort(want.begin(), want.end());
    EXPECT_EQ(left.value(), want) << c.name;
    EXPECT_EQ(readAll(inc.file("perf-42.err")), c.err) << c.name;

    std::vector<std::string> calls = base::split(std::string(base::trim(readAll(log))), "\n");
    int records = 0;
    for (const std::string& call : calls) {
      const std::string dirArg = "--buildid-dir " + inc.path() + "/perf-42.buildid-";
      EXPECT_EQ(call.rfind(dirArg, 0), 0u) << c.name << ": " << call;
      if (call.find(" record ") == std::string::npos) continue;
      ++records;
      EXPECT_NE(call.find(" record --no-buildid-cache "), std::string::npos) << call;
    }
    EXPECT_EQ(records, c.records) << c.name;
  }
}

// perf cannot sample here (no perf events in this VM): perf script text of the
// shape perf 6.1 prints, with a kernel frame, an unknown symbol and a blank line
// ending each sample.
TEST(PerfScript, FoldsSamplesRootFirst) {
  std::istringstream in(
      "# ========\n"
      "# captured on: x\n"
      "vesk-native-sp 4242 12345.678901:   10101010 cpu-clock:pppH: \n"
      "\t    55d0c0a01139 vesk_spin_here+0x10 (/tmp/x/vesk-native-spinner)\n"
      "\t    55d0c0a01150 main+0x9 (/tmp/x/vesk-native-spinner)\n"
      "\t    7f0c1a223d8f __libc_start_call_main+0x7f (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
      "\n"
      "vesk-native-sp 4242 12345.688901:   10101010 cpu-clock:pppH: \n"
      "\tffffffff81e0b3a1 asm_sysvec_apic_timer_interrupt+0x1 ([kernel.kallsyms])\n"
      "\t    55d0c0a01139 vesk_spin_here+0x10 (/tmp/x/vesk-native-spinner)\n"
      "\t    55d0c0a01150 main+0x9 (/tmp/x/vesk-native-spinner)\n"
      "\t    7f0c1a223d8f __libc_start_call_main+0x7f (/usr/lib/x86_64-linux-gnu/libc.so.6)\n"
      "\n"
      "my worker 77/78 [001] 12345.698901:   10101010 cpu-clock:pppH: \n"
      "\t    7f0c1a2ffff0 [unknown] (/usr/lib/x86_64-linux-gnu/libz.so.1.2.13)\n"
      "\t    55d0c0a01150 main+0x9 (/tmp/x/vesk-native-spinner)\n"
      "\n"
      "vesk-native-sp 4242 12345.708901:   10101010 cpu-clock:pppH: \n"
      "\t    55d0c0a01139 vesk_spin_here+0x10 (/tmp/x/vesk-native-spinner)\n"
      "\t    55d0c0a01150 main+0x9 (/tmp/x/vesk-native-spinner)\n"
      "\t    7f0c1a223d8f __libc_start_call_main+0x7f (/usr/lib/x86_64-linux-gnu/libc.so.6)\n");
  FoldedStacks f = foldPerfScript(in);
  EXPECT_EQ(f.text(),
            "my worker;main;[libz.so.1.2.13] 1\n"
            "vesk-native-sp;__libc_start_call_main;main;vesk_spin_here 2\n"
            "vesk-native-sp;__libc_start_call_main;main;vesk_spin_here;"
            "asm_sysvec_apic_timer_interrupt 1\n");
  std::istringstream junk(std::string("\0\xff\n\t\t\n(x)\n", 8));
  EXPECT_NO_FATAL_FAILURE(foldPerfScript(junk));
}

// An upgrade replaces the file under a running Go service (cp && mv): the exe link
// then names a file that is gone, but still opens the running program.
TEST(DetectLang, AGoServiceWhoseBinaryWasReplacedIsStillGo) {
  if (!command::look("go")) GTEST_SKIP() << "the go toolchain is not installed";
  testing::GoPprofService service;
  ASSERT_EQ(service.error(), "");
  TempDir dir;
  const std::string copy = dir.file("svc-copy");
  ASSERT_EQ(testing::runToEnd({"cp", service.binary(), copy}).status, 0);
  testing::Child child({copy}, dir.file("out"));
  ASSERT_GT(child.pid(), 0);
  for (int i = 0; i < 100 && readAll(dir.file("out")).empty(); ++i) ::usleep(50000);
  ASSERT_EQ(testing::runToEnd({"cp", "/usr/bin/sleep", dir.file("new")}).status, 0);
  ASSERT_EQ(::rename(dir.file("new").c_str(), copy.c_str()), 0);
  EXPECT_NE(procfs::readlink("/proc/" + std::to_string(child.pid()) + "/exe").find("(deleted)"),
            std::string::npos);
  EXPECT_EQ(DetectLang(child.pid(), {}).lang, "go");
}

// py-spy cannot be installed here: a stand-in of the same command-line shape.
class PySpy : public ::testing::Test {
 protected:
  // Installs a py-spy whose dump exits with dumpRC (normal mode) / nbRC (nonblocking)
  // and whose record exits with recordRC after writing the --output file.
  void install(int dumpRC, int nbRC, int recordRC) {
    testing::writeExecutable(
        tools_.file("py-spy"),
        "#!/bin/sh\n"
        "echo \"$*\" >> " +
            tools_.file("calls") +
            "\n"
            "case \"$1\" in\n"
            "dump)\n"
            "  case \"$*\" in *--nonblocking*) rc=" +
            std::to_string(nbRC) + ";; *) rc=" + std::to_string(dumpRC) +
            ";; esac\n"
            "  if [ $rc -ne 0 ]; then echo \"Error: failed to suspend process\"; exit $rc; fi\n"
            "  printf 'Process %s: python3 app.py\\nPython v3.11.2 (/usr/bin/python3.11)\\n\\n' "
            "\"$3\"\n"
            "  printf 'Thread %s (active): \"MainThread\"\\n    busy_loop (app.py:10)\\n' \"$3\"\n"
            "  exit 0;;\n"
            "record)\n"
            "  if [ " +
            std::to_string(recordRC) +
            " -ne 0 ]; then echo \"Error: no such process\"; "
            "exit " +
            std::to_string(recordRC) +
            "; fi\n"
            "  out=\"\"; prev=\"\"; for a in \"$@\"; do [ \"$prev\" = --output ] && out=\"$a\"; "
            "prev=\"$a\"; done\n"
            "  echo '<svg/>' > \"$out\"; exit 0;;\n"
            "esac\n");
  }
  std::string calls() const { return readAll(tools_.file("calls")); }
  TempDir tools_, dir_;
  testing::PathOverride path_{tools_.path() + ":" + realPath()};
};

TEST_F(PySpy, DumpFallsBackToNonblockingAndKeepsBothAttempts) {
  install(0, 0, 0);
  ASSERT_TRUE(CollectPyDump(dir_.path(), 31).ok());
  EXPECT_EQ(readAll(dir_.file("pyspy-dump-31.txt")),
            "Process 31: python3 app.py\nPython v3.11.2 (/usr/bin/python3.11)\n\n"
            "Thread 31 (active): \"MainThread\"\n    busy_loop (app.py:10)\n");
  EXPECT_EQ(Line(ExtractHotspot(dir_.path(), 31, "python", "process_cpu")),
            "hotspot(cpu): busy_loop  app.py:10  top frame");
  EXPECT_EQ(calls(), "dump --pid 31\n");

  install(1, 0, 0);
  ASSERT_TRUE(CollectPyDump(dir_.path(), 32).ok());
  EXPECT_EQ(readAll(dir_.file("pyspy-dump-32.txt")),
            "=== normal mode (rc=1) ===\nError: failed to suspend process\n\n"
            "=== nonblocking (rc=0) ===\nProcess 32: python3 app.py\n"
            "Python v3.11.2 (/usr/bin/python3.11)\n\n"
            "Thread 32 (active): \"MainThread\"\n    busy_loop (app.py:10)\n");
  EXPECT_NE(calls().find("dump --pid 32 --nonblocking\n"), std::string::npos);

  TempDir empty;
  testing::PathOverride none(empty.path());
  ASSERT_TRUE(CollectPyDump(dir_.path(), 33).ok());
  EXPECT_EQ(readAll(dir_.file("pyspy-dump-33.txt")),
            "=== normal mode (rc=127) ===\n[unavailable] py-spy not installed\n\n"
            "=== nonblocking (rc=127) ===\n[unavailable] py-spy not installed\n");
}

TEST_F(PySpy, FlameGraphIsWrittenByPySpyOrItsFailureLogged) {
  install(0, 0, 0);
  ASSERT_TRUE(CollectPyFlame(dir_.path(), 41, 3).ok());
  EXPECT_EQ(calls(), "record --pid 41 --duration 3 --rate 100 --format flamegraph --output " +
                         dir_.file("pyspy-flame-41.svg") + "\n");
  EXPECT_EQ(readAll(dir_.file("pyspy-flame-41.svg")), "<svg/>\n");
  EXPECT_FALSE(fileExists(dir_.file("pyspy-flame-41.log")));

  install(0, 0, 2);
  ASSERT_TRUE(CollectPyFlame(dir_.path(), 42, 3).ok());
  EXPECT_EQ(readAll(dir_.file("pyspy-flame-42.log")), "Error: no such process\n");
  EXPECT_FALSE(CollectPyFlame(dir_.file("missing"), 42, 3).ok());  // the write error comes back
}

}  // namespace
}  // namespace vesk::evidence
