/*
 * Runs diagnostic tools and reads /proc for an incident, each collector writing one text file into
 * the incident directory through writeFile. Tool outputs are framed by header lines and joined in
 * a fixed order, every call under its own time-out. CollectNativeBT also caps the debugger's
 * address space with prlimit and resumes a process the debugger left stopped.
 */
#include "evidence/host.h"

#include <signal.h>
#include <unistd.h>

#include "base/format.h"
#include "base/strings.h"
#include "command/runner.h"
#include "evidence/files.h"
#include "procfs/parse.h"
#include "procfs/read.h"

namespace vesk::evidence {

namespace {
// 2 << 30 bytes, passed to prlimit as --as=2147483648, that is 2 GiB.
constexpr uint64_t kDebuggerAddressSpace = 2ull << 30;

// Whether the process is stopped by a signal ('T' in its stat line).
bool stopped(int64_t pid) {
  // A process whose stat cannot be read, such as one that has exited, counts as not stopped.
  std::optional<std::string> stat = procfs::readText(procfs::pidPath(kProcRoot, pid, "stat"));
  return stat && procfs::parsePidState(*stat) == 'T';
}
}  // namespace

namespace {

std::string header(const std::string& title) { return "===== " + title + " =====\n"; }

// A word for RunBash that the shell takes literally.
std::string shellWord(const std::string& s) {
  // Example: /var/lib/x passes unquoted, "my dir" becomes 'my dir', and it's becomes 'it'\''s by
  // closing the quote, adding an escaped quote and reopening; an empty string becomes ''.
  bool plain = !s.empty();
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '/' || c == '.' || c == '_' || c == '-';
    if (!ok) plain = false;
  }
  if (plain) return s;
  return "'" + base::replaceAll(s, "'", "'\\''") + "'";
}

}  // namespace

Status CollectSystem(const std::string& dir) {
  struct Item {
    const char* title;
    const char* tool;
    command::Args args;
  };
  const Item items[] = {
      {"uptime", "uptime", {}},
      {"free -m", "free", {"-m"}},
      {"loadavg", "cat", {"/proc/loadavg"}},
      {"meminfo", "cat", {"/proc/meminfo"}},
      {"vmstat 1 5", "vmstat", {"1", "5"}},
      {"iostat -xz 1 5", "iostat", {"-xz", "1", "5"}},
      {"sar -n DEV 1 3", "sar", {"-n", "DEV", "1", "3"}},
  };
  std::string out;
  // Tools run one after another, each under 8 s, so this collector can take up to 64 s; vmstat and
  // iostat themselves sample for about 5 s.
  for (const Item& it : items) {
    out += header(it.title);
    out += command::RunOut(command::seconds(8), it.tool, it.args);
    out += "\n";
  }
  out += header("dmesg | tail");
  // Goes through bash because of the pipe; only the last 50 kernel log lines are kept.
  out += command::RunBash(command::seconds(8), "dmesg | tail -n 50");
  out += "\n";
  return writeFile(dir, "system.txt", out);
}

Status CollectTop(const std::string& dir, int64_t topN) {
  std::string tree =
      header("ps auxf (full tree)") + command::RunOut(command::seconds(8), "ps", {"auxf"});
  // head keeps topN + 1 lines, the ps column heading plus topN processes sorted by descending CPU
  // here and by memory below. Example: topN 10 prints 11 lines.
  std::string byCPU =
      header(base::sprintf("top by CPU (top %d)", topN)) +
      command::RunBash(
          command::seconds(8),
          base::sprintf("ps -eo pid,user,pcpu,pmem,rss,vsz,stat,start,time,cmd --sort=-pcpu | "
                        "head -n %d",
                        topN + 1));
  std::string byMem =
      header(base::sprintf("top by MEM (top %d)", topN)) +
      command::RunBash(
          command::seconds(8),
          base::sprintf("ps -eo pid,user,pcpu,pmem,rss,vsz,stat,start,time,cmd --sort=-pmem | "
                        "head -n %d",
                        topN + 1));
  return writeFile(dir, "top.txt", tree + "\n\n" + byCPU + "\n\n" + byMem);
}

Status CollectProc(const std::string& dir, const std::vector<int64_t>& pids,
                   const std::string& procRoot) {
  Status first;
  for (int64_t pid : pids) {
    const std::string base = procRoot + "/" + itoa(pid) + "/";
    // cmdline separates arguments with NUL bytes; they become spaces, the ends are trimmed, and an
    // empty result is written as [empty].
    std::string cmdline = procfs::readProc(base + "cmdline");
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    cmdline = std::string(base::trim(cmdline));
    if (cmdline.empty()) cmdline = "[empty]";
    // The fd directory goes into a bash command: the default root is formatted from the number
    // alone, another procRoot is quoted by shellWord.
    std::string fdDir = procRoot == kProcRoot ? base::sprintf("/proc/%d/fd", pid)
                                              : shellWord(procRoot) + "/" + itoa(pid) + "/fd";
    std::vector<std::string> sections = {
        base::sprintf("===== /proc/%d/cmdline =====\n%s", pid, cmdline),
        base::sprintf("===== /proc/%d/exe -> =====\n%s", pid, procfs::readlinkProc(base + "exe")),
        base::sprintf("===== /proc/%d/cwd -> =====\n%s", pid, procfs::readlinkProc(base + "cwd")),
        base::sprintf("===== /proc/%d/status =====\n%s", pid, procfs::readProc(base + "status")),
        base::sprintf("===== /proc/%d/smaps_rollup =====\n%s", pid,
                      procfs::readProc(base + "smaps_rollup")),
        base::sprintf("===== /proc/%d/io =====\n%s", pid, procfs::readProc(base + "io")),
        base::sprintf("===== /proc/%d/stack (kernel) =====\n%s", pid,
                      procfs::readProc(base + "stack")),
        "===== fd count =====\n" +
            command::RunBash(command::seconds(8), "ls " + fdDir + " 2>/dev/null | wc -l"),
        base::sprintf("===== /proc/%d/limits =====\n%s", pid, procfs::readProc(base + "limits")),
    };
    Status e = writeFile(dir, "proc-" + itoa(pid) + ".txt", base::join(sections, "\n"));
    if (!e.ok() && first.ok()) first = e;
  }
  return first;
}

Status CollectNet(const std::string& dir) {
  // sar samples for 3 s, so it gets 10 s instead of the 8 s of the quick ss calls.
  std::vector<std::string> sections = {
      header("ss -s") + command::RunOut(command::seconds(8), "ss", {"-s"}),
      header("ss -tnp (TCP)") + command::RunOut(command::seconds(8), "ss", {"-tnp"}),
      header("sar -n DEV 1 3") +
          command::RunOut(command::seconds(10), "sar", {"-n", "DEV", "1", "3"}),
      header("sar -n TCP,ETCP 1 3") +
          command::RunOut(command::seconds(10), "sar", {"-n", "TCP,ETCP", "1", "3"}),
  };
  return writeFile(dir, "net.txt", base::join(sections, "\n"));
}

Status CollectIO(const std::string& dir, const std::vector<int64_t>& pids) {
  // iotop runs in batch mode for three iterations before the per-pid pidstat sections.
  std::vector<std::string> sections = {
      header("iotop -boP -n 3 (全局)") +
      command::RunOut(command::seconds(15), "iotop", {"-boP", "-n", "3"})};
  for (int64_t pid : pids) {
    sections.push_back(
        base::sprintf("===== pidstat -d -p %d 1 3 =====\n", pid) +
        command::RunOut(command::seconds(10), "pidstat", {"-d", "-p", itoa(pid), "1", "3"}));
  }
  return writeFile(dir, "io.txt", base::join(sections, "\n"));
}

Status CollectThreads(const std::string& dir, int64_t pid) {
  // RunRC keeps the exit code next to the output, and both appear in each section title.
  command::RunResult a = command::RunRC(command::seconds(5), "ps", {"-T", "-p", itoa(pid)});
  command::RunResult b =
      command::RunRC(command::seconds(15), "pidstat", {"-t", "-p", itoa(pid), "1", "3"});
  return writeFile(dir, "threads-" + itoa(pid) + ".txt",
                   base::sprintf("===== ps -T -p %d (rc=%d) =====\n%s\n"
                                 "===== pidstat -t -p %d 1 3 (rc=%d) =====\n%s",
                                 pid, a.code, a.text, pid, b.code, b.text));
}

Status CollectNativeBT(const std::string& dir, int64_t pid) {
  // A debugger attached to the daemon stops every thread of it, also the one
  // waiting for the debugger's output and its time-out: both would wait forever.
  if (pid == static_cast<int64_t>(::getpid()))
    return writeFile(dir, "native-bt-" + itoa(pid) + ".txt",
                     base::sprintf("[skipped] pid %d is this daemon: it cannot stop itself under "
                                   "a debugger and wait for it\n",
                                   pid));
  // The debugger reads the suspect's files as root: a symbol that demangles to
  // gigabytes would take the host's memory with it, so its address space is capped.
  auto debugger = [](command::Millis timeout, const std::string& tool, const command::Args& args) {
    // Without prlimit or without the tool on the path, the tool is run directly, without the cap.
    if (!command::look("prlimit") || !command::look(tool))
      return command::RunRC(timeout, tool, args);
    // The call becomes prlimit --as=<bytes> -- <tool> <args...>, so prlimit sets the limit and
    // then runs the tool.
    command::Args limited = {"--as=" + std::to_string(kDebuggerAddressSpace), "--", tool};
    limited.insert(limited.end(), args.begin(), args.end());
    return command::RunRC(timeout, "prlimit", limited);
  };
  // A debugger attaches with a stop; one killed at its time-out, or dying of its
  // limit, can leave the process stopped. It is let go on if it was running before.
  const bool stoppedBefore = stopped(pid);
  // The destructor runs on every exit from here on, including an exception from the runner, and
  // sends SIGCONT only to a process that was running before and is stopped now.
  struct Resume {
    int64_t pid;
    bool stoppedBefore;
    ~Resume() {
      if (!stoppedBefore && stopped(pid)) (void)::kill(static_cast<pid_t>(pid), SIGCONT);
    }
  } resume{pid, stoppedBefore};
  // pstack gets 15 s; gdb, run only when pstack's exit code is not 0, gets 30 s.
  command::RunResult a = debugger(command::seconds(15), "pstack", {itoa(pid)});
  std::string content;
  if (a.code == 0) {
    content = a.text;
  } else {
    command::RunResult b =
        debugger(command::seconds(30), "gdb",
                 {"-batch", "-nx", "-p", itoa(pid), "-ex", "thread apply all bt"});
    content = base::sprintf("=== pstack (rc=%d) ===\n%s\n=== gdb (rc=%d) ===\n%s", a.code, a.text,
                            b.code, b.text);
  }
  return writeFile(dir, "native-bt-" + itoa(pid) + ".txt", content);
}

}  // namespace vesk::evidence
