/*
 * Builds small C programs with cc into a test directory, each one made to exercise the daemon's
 * diagnosis of unusual processes. Every builder first calls shareDir, then writes its source and
 * compiles it through runToEnd. It returns the program path, or "" with the compiler or tool
 * output in *error. asNobodyArgv prefixes setpriv, which executes argv in its own place, so a
 * spawned pid is the program's pid.
 */
#include "support/hostile_programs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/proc_fixtures.h"

namespace vesk::testing {

namespace {

// Output goes to dir/name and is made mode 0755 so other users can run it. *error is written only
// when a pointer is given.
std::string compile(const std::string& dir, const std::string& name, const std::string& source,
                    const std::vector<std::string>& extra, std::string* error) {
  const std::string src = dir + "/" + name + ".c";
  { std::ofstream(src) << source; }
  std::vector<std::string> argv = {"cc", "-O1", "-o", dir + "/" + name, src};
  argv.insert(argv.end(), extra.begin(), extra.end());
  RunOutcome r = runToEnd(argv);
  if (r.status != 0) {
    if (error != nullptr) *error = "cc " + name + ": " + r.output;
    return "";
  }
  ::chmod((dir + "/" + name).c_str(), 0755);
  return dir + "/" + name;
}

}  // namespace

std::vector<std::string> asNobodyArgv(std::vector<std::string> argv) {
  argv.insert(argv.begin(),
              {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"});
  return argv;
}

void shareDir(const std::string& dir) { ::chmod(dir.c_str(), 0755); }

// The steps run in a fixed order. First the library is built without a build-id. objcopy then
// strips it and adds a debug link to spin.debug, and objcopy needs that file to exist, hence the
// one-byte placeholder. Only after spin links against the library is the placeholder replaced by a
// FIFO or a symlink.
std::string buildDebugLinkSpinner(const std::string& dir, const std::string& linkTarget,
                                  std::string* error) {
  shareDir(dir);
  const std::string lib = compile(dir, "libspin.so",
                                  "volatile unsigned long spin_counter;\n"
                                  "void spin_in_lib(void) { for (;;) spin_counter++; }\n",
                                  {"-shared", "-fPIC", "-Wl,--build-id=none"}, error);
  if (lib.empty()) return "";
  const std::string debug = dir + "/spin.debug";
  { std::ofstream(debug) << "x"; }
  RunOutcome r = runToEnd({"objcopy", "--strip-unneeded", "--add-gnu-debuglink=" + debug, lib});
  if (r.status != 0) {
    if (error != nullptr) *error = "objcopy: " + r.output;
    return "";
  }
  const std::string bin = compile(dir, "spin",
                                  "void spin_in_lib(void);\n"
                                  "int main(void) { spin_in_lib(); return 0; }\n",
                                  {"-L" + dir, "-lspin", "-Wl,-rpath," + dir}, error);
  ::unlink(debug.c_str());
  const int made = linkTarget.empty() ? ::mkfifo(debug.c_str(), 0666)
                                      : ::symlink(linkTarget.c_str(), debug.c_str());
  if (made != 0) {
    if (error != nullptr) *error = "cannot make " + debug;
    return "";
  }
  return bin;
}

// For levels 2 and leaf 'A', the pieces are "_Z1f1BI", "S_I", "1AS0_E" and "S1_E", joined into
// "_Z1f1BIS_I1AS0_ES1_E". Each level beyond one adds 3 + 4 bytes. The substitution index comes
// from the base-36 digit table.
std::string demangleBomb(int levels, char leaf) {
  const char* digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s = "_Z1f1BI";
  for (int i = 1; i < levels; ++i) s += "S_I";
  s += std::string("1") + leaf + "S0_E";
  for (int i = 1; i < levels; ++i) s += std::string("S") + digits[i] + "_E";
  return s;
}

// The __asm__ label gives each spin function the 30-level name. Three threads run spin_A, spin_C
// and spin_D, and main itself runs spin_E.
std::string buildDemangleBombs(const std::string& dir, std::string* error) {
  shareDir(dir);
  std::string src = "#include <pthread.h>\nvolatile unsigned long n;\n";
  for (char leaf : {'A', 'C', 'D', 'E'}) {
    const std::string fn = std::string("spin_") + leaf;
    src += "__attribute__((noinline)) void " + fn + "(void) __asm__(\"" + demangleBomb(30, leaf) +
           "\");\nvoid " + fn + "(void) { for (;;) n++; }\nvoid* run_" + leaf + "(void* a) { " +
           fn + "(); return a; }\n";
  }
  src +=
      "int main(void) { pthread_t t; pthread_create(&t, 0, run_A, 0);\n"
      "  pthread_create(&t, 0, run_C, 0); pthread_create(&t, 0, run_D, 0);\n"
      "  run_E(0); return 0; }\n";
  return compile(dir, "bombs", src, {"-pthread"}, error);
}

// SPIN is prepended as a macro. vfork suspends the parent until the child exits. The child polls
// the parent's TracerPid in /proc and exits only once it reads 0, so the parent stays suspended
// for as long as it is traced.
std::string buildVforker(const std::string& dir, std::string* error, long spinIterations) {
  shareDir(dir);
  return compile(dir, "vforker",
                 "#define SPIN " + std::to_string(spinIterations) + "L\n" + R"(#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
volatile unsigned long n;
static int traced(pid_t parent) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", parent);
  FILE* f = fopen(path, "r");
  int t = 0;
  while (f && fgets(line, sizeof line, f))
    if (strncmp(line, "TracerPid:", 10) == 0) t = strtol(line + 10, 0, 10) != 0;
  if (f) fclose(f);
  return t;
}
int main(void) {
  for (;;) {
    for (long i = 0; i < SPIN; i++) n++;
    pid_t parent = getpid();
    pid_t child = vfork();
    if (child == 0) {
      while (traced(parent)) usleep(1000);
      _exit(0);
    }
    if (child > 0) waitpid(child, 0, 0);
  }
}
)",
                 {}, error);
}

// Every slot of _PyRuntime holds its own address. -rdynamic puts the symbols in the dynamic symbol
// table so they can be found by name.
std::string buildFakePython(const std::string& dir, std::string* error) {
  shareDir(dir);
  return compile(dir, "python3", R"(#include <stdint.h>
/* Every pointer of the runtime, its interpreter and its thread points back at the
   runtime itself: lists that never end. */
uintptr_t _PyRuntime[4096];
uintptr_t PyCode_Type[64];
const unsigned long Py_Version = 0x030b04f0;
volatile unsigned long n;
int main(void) {
  for (int i = 0; i < 4096; i++) _PyRuntime[i] = (uintptr_t)_PyRuntime;
  for (;;) n++;
}
)",
                 {"-rdynamic"}, error);
}

}  // namespace vesk::testing
