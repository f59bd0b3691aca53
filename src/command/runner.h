#pragma once

// The child-process runner behind every tool vesk starts: no shell unless asked
// (RunBash), a deadline that kills the whole process group, always reaped. Tools are
// found through a fixed search path and every child gets a small fixed environment,
// never the daemon's own. Reentrant; any thread.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::command {

using Args = std::vector<std::string>;
using Millis = std::chrono::milliseconds;

// The directories tools are searched in, and the PATH every child gets.
inline constexpr const char* kToolPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The environment variable that replaces kToolPath, for tests and hosts that keep
// their tools elsewhere. Set by whoever starts the daemon; never read from a child.
inline constexpr const char* kToolPathVar = "VESK_TOOL_PATH";
// kToolPath, or the value of kToolPathVar when that is set and not empty.
std::string toolPath();
// The environment of every child: PATH=toolPath(), LANG=C.UTF-8, HOME (the running
// user's home from the password database, "/" without one), TERM=dumb, and TZ when
// the daemon has one (so that tools print the times the daemon logs). Nothing else
// of the daemon's environment reaches a child.
std::vector<std::string> childEnvironment();

// True when name is an executable found through toolPath() (a name with a slash is
// tested as a path).
bool look(const std::string& name);
// The full path of name through toolPath(), or "" when not found.
std::string lookPath(const std::string& name);

struct CmdResult {
  int code = 0;        // 0, the exit status, -1 (timeout or signal), -2 (start failure)
  std::string output;  // stdout and stderr together, in arrival order
  bool timedOut = false;
  std::string error;  // why it did not start or could not be waited for; code -2
};

// Runs the tool (no shell) with stdin from /dev/null and childEnvironment(); kills its process
// group with SIGKILL at the deadline; always reaps it. Reentrant. With outFd the output is written
// there as it arrives and CmdResult::output stays empty.
CmdResult runCore(Millis timeout, const std::string& name, const Args& args, int outFd = -1);

std::string joinCmd(const std::string& name, const Args& args);

struct RunResult {
  int code = 0;
  std::string text;  // the output, or one bracketed line
};

RunResult RunRC(Millis timeout, const std::string& name, const Args& args);
std::string RunOut(Millis timeout, const std::string& name, const Args& args);
// Like RunRC, but the output streams into the file at path (created or truncated,
// mode 0600, a link at path refused) instead of memory, for tools that print tens
// of megabytes. When the tool cannot
// run or times out, the file holds RunRC's bracketed line instead, which is also the
// returned text; otherwise the text is empty.
RunResult RunToFile(Millis timeout, const std::string& name, const Args& args,
                    const std::string& path);
// bash --noprofile --norc -c <command line>: no profile or rc file runs, and the
// fixed environment leaves BASH_ENV and ENV unset.
std::string RunBash(Millis timeout, const std::string& commandLine);

inline Millis seconds(double s) { return Millis(static_cast<int64_t>(s * 1000)); }

}  // namespace vesk::command
