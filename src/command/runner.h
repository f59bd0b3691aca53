#pragma once

// The child-process runner behind every tool vesk starts: no shell unless asked
// (RunBash), a deadline that kills the whole process group, always reaped.
// Reentrant; any thread.

#include <chrono>
#include <string>
#include <vector>

#include "base/result.h"

namespace vesk::command {

using Args = std::vector<std::string>;
using Millis = std::chrono::milliseconds;

// True when name is an executable found through PATH (a name with a slash is
// tested as a path).
bool look(const std::string& name);
// The full path of name through PATH, or "" when not found.
std::string lookPath(const std::string& name);

struct CmdResult {
  int code = 0;        // 0, the exit status, -1 (timeout or signal), -2 (start failure)
  std::string output;  // stdout and stderr together, in arrival order
  bool timedOut = false;
  std::string error;  // why it did not start or could not be waited for; code -2
};

// Runs the tool (no shell) with stdin from /dev/null; kills its process group with
// SIGKILL at the deadline; always reaps it. Reentrant. With outFd the output is
// written there as it arrives and CmdResult::output stays empty.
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
// bash -lc <command line>
std::string RunBash(Millis timeout, const std::string& commandLine);

inline Millis seconds(double s) { return Millis(static_cast<int64_t>(s * 1000)); }

}  // namespace vesk::command
