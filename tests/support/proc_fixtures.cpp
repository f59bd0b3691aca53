/*
 * Test helpers for processes and the environment: scoped environment overrides, children started
 * with posix_spawnp whose output is captured to a file, a run-to-completion wrapper, and builders
 * for a native spinning program and a Go pprof service. runToEnd layers on Child by sending output
 * into a TempDir file and reading it back after wait; buildNativeSpinner and GoPprofService both
 * compile through runToEnd. GoPprofService then starts the built program as a Child whose output
 * file doubles as the channel for its port, polling that file until a full line appears.
 * EnvOverride changes process-global state and undoes it in destruction order.
 */
#include "support/proc_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

// The parent's environment, which mergedEnv combines with the extra entries for each child.
extern char** environ;

namespace vesk::testing {

// The earlier state, including whether the variable existed at all, is captured before overwriting
// so the destructor can put back exactly what was there.
EnvOverride::EnvOverride(const std::string& name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name.c_str());
  had_ = old != nullptr;
  if (old) old_ = old;
  ::setenv(name.c_str(), value.c_str(), 1);
}

// A variable that did not exist at construction is removed rather than left set to an empty value.
EnvOverride::~EnvOverride() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The inner scope closes the stream before chmod, so the content is flushed to disk before the
// file becomes executable.
void writeExecutable(const std::string& path, const std::string& content) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
  }
  ::chmod(path.c_str(), 0755);
}

namespace {

// Extra entries come first, followed by each inherited entry whose name (the text before '=') no
// extra entry uses; e.g. extra {"HOME=/t"} with environ {"HOME=/root","PATH=/bin"} gives
// {"HOME=/t","PATH=/bin"}.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env = extra;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& x : extra)
      if (x.substr(0, x.find('=')) == name) overridden = true;
    if (!overridden) env.push_back(entry);
  }
  return env;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::string& outPath,
             const std::vector<std::string>& extraEnv) {
  if (argv.empty()) return;
  // env, args and envp must all outlive posix_spawnp, because the pointer arrays point into these
  // strings.
  std::vector<std::string> env = mergedEnv(extraEnv);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in order: stdin from /dev/null, stdout to the file (truncated), then stderr
  // as a copy of the new fd 1, so both streams land in one file.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.empty() ? "/dev/null" : outPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  // pid_ stays -1 when spawning fails, which wait, stop and callers all read as no child.
  if (::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), envp.data()) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() { stop(); }

// waitpid is retried after EINTR; pid_ is cleared so a later stop or the destructor does not
// signal a pid that may since have been reused.
int Child::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// SIGKILL followed by a blocking reap leaves no zombie; after wait or a failed spawn pid_ is -1
// and this does nothing.
void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Output is read only after wait has reaped the child, so it holds everything the child wrote; if
// spawning fails, status stays -1 and output stays empty.
RunOutcome runToEnd(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv) {
  TempDir tmp;
  RunOutcome r;
  Child c(argv, tmp.file("out"), extraEnv);
  if (c.pid() <= 0) return r;
  r.status = c.wait();
  r.output = readAll(tmp.file("out"));
  return r;
}

// -O0 and -fno-inline keep vesk_spin_here as its own frame, and the volatile counter keeps the
// endless loop from being optimised away.
std::string buildNativeSpinner(const std::string& dir, std::string* error) {
  const std::string src = dir + "/vesk_spinner.c";
  const std::string bin = dir + "/vesk-native-spinner";
  {
    std::ofstream out(src);
    out << "volatile unsigned long vesk_counter;\n"
           "__attribute__((noinline)) void vesk_spin_here(void) {\n"
           "  for (;;) vesk_counter++;\n"
           "}\n"
           "int main(void) { vesk_spin_here(); return 0; }\n";
  }
  RunOutcome r = runToEnd({"cc", "-O0", "-fno-inline", "-o", bin, src});
  if (r.status != 0) {
    if (error) *error = "cc failed: " + r.output;
    return "";
  }
  return bin;
}

namespace {

// Prints its port as the first stdout line, keeps one goroutine looping in busyWork with
// runtime.Gosched, and serves the pprof handlers that the blank import registers on the default
// mux.
const char* kGoSource = R"(package main

import (
	"fmt"
	"net"
	"net/http"
	_ "net/http/pprof"
	"os"
	"runtime"
)

//go:noinline
func busyWork(n int) int {
	x := 0
	for i := 0; i < n; i++ {
		x = x*31 + i
	}
	return x
}

func main() {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Println("listen:", err)
		os.Exit(1)
	}
	fmt.Println(ln.Addr().(*net.TCPAddr).Port)
	go func() {
		s := 0
		for {
			s += busyWork(10000)
			runtime.Gosched()
		}
	}()
	http.Serve(ln, nil)
}
)";

}  // namespace

// VESK_SOURCE_DIR is a compile-time macro naming the source tree.
std::string mapAllocSource() {
  return std::string(VESK_SOURCE_DIR) + "/tests/support/go/mapalloc.go";
}

GoPprofService::GoPprofService()
    // On a starved machine asynchronous preemption charges most CPU samples of the
    // busy loop to runtime.asyncPreempt in the flat table; without it (the loop
    // yields on its own) a table names busyWork however little CPU the service gets.
    : GoPprofService("", "vesk-pprof-svc", {"GODEBUG=asyncpreemptoff=1"}) {}

// The build uses a private GOCACHE, GOPATH and HOME under dir_, with modules and the proxy off, so
// it needs no network and writes no cache outside the temp directory.
GoPprofService::GoPprofService(const std::string& sourceFile, const std::string& name,
                               const std::vector<std::string>& extraEnv) {
  const std::string src = sourceFile.empty() ? dir_.write("src/main.go", kGoSource) : sourceFile;
  binary_ = dir_.file(name);
  RunOutcome b = runToEnd({"go", "build", "-o", binary_, src},
                          {"GOCACHE=" + dir_.file("gocache"), "GOPATH=" + dir_.file("gopath"),
                           "GOPROXY=off", "GO111MODULE=off", "GOFLAGS=", "HOME=" + dir_.path()});
  if (b.status != 0) {
    error_ = "go build failed (" + std::to_string(b.status) + "): " + b.output;
    return;
  }
  const std::string portFile = dir_.file("port.txt");
  // The child's stdout goes to port.txt, so the first line the program prints is the line the loop
  // below waits for.
  child_ = new Child({binary_}, portFile, extraEnv);
  if (child_->pid() <= 0) {
    error_ = "cannot start " + binary_;
    return;
  }
  // Polls up to 300 times at 50 ms, about 15 s, for a complete line; a line that does not parse as
  // a positive number, such as a printed listen error, becomes error_.
  for (int i = 0; i < 300; ++i) {
    std::string text = readAll(portFile);
    if (text.find('\n') != std::string::npos) {
      port_ = std::atoi(text.c_str());
      if (port_ <= 0) error_ = "service did not start: " + text;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "service printed no port";
}

// Deleting the Child kills and reaps the service; child_ is still null when the build failed.
GoPprofService::~GoPprofService() { delete child_; }

pid_t GoPprofService::pid() const { return child_ ? child_->pid() : -1; }

std::string GoPprofService::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/debug/pprof";
}

}  // namespace vesk::testing
