#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace vesk::testing {

// Sets an environment variable for the lifetime of the object. Not while other
// threads of the test read the environment.
class EnvOverride {
 public:
  EnvOverride(const std::string& name, const std::string& value);
  ~EnvOverride();
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// Replaces the tool search path of the runner (VESK_TOOL_PATH, which children get
// as their PATH) and the test's own PATH: the tools a test and the code under test see.
class PathOverride {
 public:
  explicit PathOverride(const std::string& path)
      : path_("PATH", path), tools_("VESK_TOOL_PATH", path) {}

 private:
  EnvOverride path_, tools_;
};

// A login shell reads the profile of $HOME, which on a developer machine may do
// slow things (version-manager hooks, locks). Points HOME at an empty directory.
class QuietLoginShell {
 public:
  QuietLoginShell() : home_("HOME", dir_.path()) {}

 private:
  TempDir dir_;
  EnvOverride home_;
};

// Writes an executable file (mode 0755).
void writeExecutable(const std::string& path, const std::string& content);

// A child process owned by the test: argv[0] is looked up through PATH, standard
// input is /dev/null, standard output and error go to outPath (or /dev/null), and
// extraEnv ("NAME=value") is added to the environment. Killed with SIGKILL and
// reaped on destruction.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& outPath = "",
        const std::vector<std::string>& extraEnv = {});
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Kills and reaps it now; afterwards its pid names no process of ours.
  void stop();
  // Waits for it to end and reaps it: its exit status, -1 when killed by a signal.
  int wait();

 private:
  pid_t pid_ = -1;
};

struct RunOutcome {
  int status = -1;  // exit status, -1 when it could not run or was killed
  std::string output;
};
// Runs argv to completion (output to a file that is read back), with extraEnv added.
RunOutcome runToEnd(const std::vector<std::string>& argv,
                    const std::vector<std::string>& extraEnv = {});

// Compiles (with cc, no debug information) a program that spins in the function
// `vesk_spin_here` until killed. Returns the binary's path, or "" with *error set.
std::string buildNativeSpinner(const std::string& dir, std::string* error);

// tests/support/go/mapalloc.go: its busy goroutine spends its time in main.indexWords,
// mostly inside the map accesses and allocations that function makes.
std::string mapAllocSource();

// A Go program built from source in a temporary directory with the real Go
// toolchain (no network): it serves net/http/pprof on 127.0.0.1:<free port> and
// keeps one goroutine busy; by default in main.busyWork, with asynchronous
// preemption off. Killed on destruction.
class GoPprofService {
 public:
  GoPprofService();
  // The program of sourceFile (it prints its port on its first line), built as name
  // and started with extraEnv.
  GoPprofService(const std::string& sourceFile, const std::string& name,
                 const std::vector<std::string>& extraEnv);
  ~GoPprofService();
  GoPprofService(const GoPprofService&) = delete;
  GoPprofService& operator=(const GoPprofService&) = delete;
  // Empty when it runs; otherwise why not (tests skip or fail with it).
  const std::string& error() const { return error_; }
  pid_t pid() const;
  int port() const { return port_; }
  // http://127.0.0.1:<port>/debug/pprof
  std::string baseURL() const;
  // The built executable; its path contains the name ("vesk-pprof-svc" by default).
  const std::string& binary() const { return binary_; }

 private:
  TempDir dir_;
  std::string error_;
  std::string binary_;
  int port_ = 0;
  Child* child_ = nullptr;
};

}  // namespace vesk::testing
