/*
 * Runs a command as uid and gid 65534 through setpriv in a forked child, with its output sent to
 * /dev/null, and returns the command's exit status. canRunAsNobody tells tests whether this can
 * work here.
 */
#include "support/as_nobody.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vesk::testing {

namespace {
constexpr const char* kSetpriv = "/usr/bin/setpriv";
}

bool canRunAsNobody() { return ::geteuid() == 0 && ::access(kSetpriv, X_OK) == 0; }

int runAsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> full = {kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups",
                                   "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  // The pointers borrow from full's strings, so full must stay alive until execv.
  for (auto& a : full) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(kSetpriv, args.data());
    ::_exit(127);
  }
  int status = 0;
  // -1 covers a failed wait and a child ended by a signal. A status of 127 means setpriv itself
  // could not be executed.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace vesk::testing
