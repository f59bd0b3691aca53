#pragma once

// The root side of talking to a HotSpot JVM: whether it may be asked at all, one
// diagnostic command through its attach listener, and the files it keeps in its own
// /tmp. Runs in the tracer (root, single-threaded: JvmCommand forks). Nothing here
// parses what the JVM answers; the replies go to the readers of probe/jvm_parse.h.
//
// Why this much care: the attach listener starts when the JVM receives SIGQUIT while
// a trigger file .attach_pid<pid> lies in its /tmp, and SIGQUIT kills a process that
// does not catch it (anything that is not a JVM, a JVM started with -Xrs, a JVM
// still starting). The JVM's /tmp and its socket belong to its user, who may have
// made anything of them, so every file there is opened without following links and
// only when it is the JVM user's own, and the exchange itself runs in a child that
// holds that user's credentials, not root's.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vesk::probe {

// Why attaching to pid is refused, or "" when it may go ahead: no such process, not
// a JVM (no libjvm.so in /proc/<pid>/maps), SIGQUIT not caught (SigCgt bit 0x4 of
// /proc/<pid>/status), or -Xrs or -XX:+DisableAttachMechanism on its command line or
// in JAVA_TOOL_OPTIONS, JDK_JAVA_OPTIONS or _JAVA_OPTIONS of its environment. All but
// the first two refuse the signal only: see JvmCommand.
std::string JvmAttachRefusal(int64_t pid, const std::string& procRoot = "/proc");

// The diagnostic commands JvmCommand runs; anything else is refused.
inline constexpr std::string_view kJvmCommands[] = {"Thread.print -l", "Compiler.perfmap",
                                                    "GC.heap_info", "GC.class_histogram"};

// Runs one diagnostic command of kJvmCommands in the JVM pid through its attach
// listener and returns its raw reply (status line and text, for ParseAttachReply),
// at most maxBytes of it. Must be called from a single-threaded process.
//
// The exchange runs in a forked child that has taken the JVM's effective uid and
// gid (no supplementary groups) and opens the JVM's /tmp through /proc/<pid>/root
// (names carry its namespace pid, the last NSpid field). When the listener already
// runs it connects at once; a JVM started with -Xrs starts its listener at once, as
// it cannot be signalled, so it is asked although JvmAttachRefusal refuses to
// signal it. Otherwise, unless JvmAttachRefusal refuses, it creates the trigger
// file, sends SIGQUIT (through a pidfd, so a reused pid is never signalled), waits,
// and sends it once more when no socket came. The socket must be the JVM user's
// and its peer the JVM itself. Every step is under the one deadline of timeout; the
// trigger file is removed on every path (by the child, or by the caller after it
// when the child was killed first). The reply comes back through a pipe; at the
// deadline the child is killed and reaped.
//
// For Compiler.perfmap, /tmp/perf-<nspid>.map is first created as the JVM user's
// private file (or an existing one of that user's made private), so the JVM writes
// it through no link and for no other user to read; a file of that name that is
// not the JVM user's own refuses the command.
Result<std::string> JvmCommand(int64_t pid, std::string_view command,
                               std::chrono::milliseconds timeout, size_t maxBytes = 8u << 20);

// Opens the JVM's hsperfdata file (/proc/<pid>/root/tmp/hsperfdata_<user>/<nspid>)
// read-only and non-blocking, without following links, when the directory and the
// file are the JVM's effective uid's and the file is regular; the user's name is not
// looked up (the JVM's passwd may not be ours): the one hsperfdata_* directory of
// that uid holding the file is taken. The caller owns the descriptor.
Result<int> OpenHsperfdata(int64_t pid);

// Opens /tmp/perf-<nspid>.map in the JVM's /tmp (written by Compiler.perfmap) the
// same way: regular, the JVM user's, links not followed. The caller owns it.
Result<int> OpenJvmPerfMap(int64_t pid);

// The CPU time (user + system, milliseconds) of each thread of pid, keyed by the
// thread's id in its own pid namespace (the last NSpid field; what a thread dump
// calls nid), for JavaProfile::add. Threads that end while being read are left out.
Result<std::map<int64_t, int64_t>> JvmThreadCpuMs(int64_t pid,
                                                  const std::string& procRoot = "/proc");

}  // namespace vesk::probe
