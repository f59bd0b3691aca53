/*
 * Carries out EnterSandbox's steps in a fixed order: the standard descriptors are pointed at
 * /dev/null and every other descriptor but keepFd is closed, resource limits are set, root is
 * given up, dumping and new privileges are turned off, and the seccomp allow-list is loaded last.
 * Each step returns a Status naming the step and errno, and the first failure stops the rest. The
 * filter must come last because its list holds no close_range, setrlimit, setresuid or prctl, so
 * those later calls would fail with EPERM.
 */
#include "probe/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <seccomp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_PROBE_SANITIZED 1
#else
#define VESK_PROBE_SANITIZED 0
#endif

namespace vesk::probe {

namespace {

Status fail(const char* step) {
  return Status::Fail(std::string(step) + ": " + std::strerror(errno));
}

// Descriptors 0 to 2 are reopened on /dev/null rather than left closed, so that no later open can
// take a standard number. open returns the lowest free number, so when fd is already closed the
// new descriptor lands on fd itself and is kept. close_range then shuts the rest: with keep of 5,
// it closes 3 to 4 and then 6 upward.
Status closeOthers(int keep) {
  for (int fd = 0; fd < 3; ++fd) {
    if (fd == keep) continue;
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return fail("open /dev/null");
    if (null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
  if (keep > 3 && ::syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u) != 0)
    return fail("close_range");
  if (::syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u) != 0)
    return fail("close_range");
  return Status::Ok();
}

Status limit(int resource, rlim_t value, const char* name) {
  rlimit r{value, value};
  if (::setrlimit(resource, &r) != 0) return fail(name);
  return Status::Ok();
}

Status dropIds() {
  // The order matters: the groups go first and the gid before the uid, because once the uid is no
  // longer 0 neither setgroups nor setresgid is allowed.
  for (int cap = 0; cap <= CAP_LAST_CAP; ++cap) (void)::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
  if (::setgroups(0, nullptr) != 0) return fail("setgroups");
  // kProbeId is tried first; if its setresgid fails, kFallbackProbeId is tried, and the uid is set
  // only once a gid has been taken.
  for (unsigned id : {kProbeId, kFallbackProbeId}) {
    if (::setresgid(id, id, id) != 0) continue;
    if (::setresuid(id, id, id) != 0) return fail("setresuid");
    if (::getuid() == 0 || ::geteuid() == 0) return Status::Fail("still root");
    return Status::Ok();
  }
  return fail("setresgid");
}

[[maybe_unused]] Status allowList() {
  // Any system call not allowed below returns EPERM instead of killing the probe.
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
  if (ctx == nullptr) return Status::Fail("seccomp_init");
  const int allowed[] = {
      SCMP_SYS(read),
      SCMP_SYS(write),
      SCMP_SYS(readv),
      SCMP_SYS(writev),
      SCMP_SYS(pread64),
      SCMP_SYS(recvmsg),
      SCMP_SYS(sendmsg),
      SCMP_SYS(sendto),
      SCMP_SYS(recvfrom),
      SCMP_SYS(poll),
      SCMP_SYS(ppoll),
      SCMP_SYS(close),
      SCMP_SYS(fstat),
      SCMP_SYS(newfstatat),
      SCMP_SYS(lseek),
      SCMP_SYS(mmap),
      SCMP_SYS(munmap),
      SCMP_SYS(mremap),
      SCMP_SYS(mprotect),
      SCMP_SYS(brk),
      SCMP_SYS(madvise),
      SCMP_SYS(dup),
      SCMP_SYS(fcntl),
      SCMP_SYS(futex),
      SCMP_SYS(getrandom),
      SCMP_SYS(clock_gettime),
      SCMP_SYS(clock_nanosleep),
      SCMP_SYS(nanosleep),
      SCMP_SYS(gettimeofday),
      SCMP_SYS(getpid),
      SCMP_SYS(gettid),
      SCMP_SYS(rt_sigprocmask),
      SCMP_SYS(rt_sigreturn),
      SCMP_SYS(sched_yield),
      SCMP_SYS(exit),
      SCMP_SYS(exit_group),
  };
  int rc = 0;
  // rc keeps the first nonzero result; once it is set, no further rules are added.
  for (int nr : allowed) rc = rc != 0 ? rc : seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0);
  // abort() signals itself: an assertion in a parser then reads as "Aborted".
  if (rc == 0)
    rc = seccomp_rule_add(ctx, SCMP_ACT_ALLOW, SCMP_SYS(tgkill), 1,
                          SCMP_A0(SCMP_CMP_EQ, static_cast<scmp_datum_t>(::getpid())));
  if (rc == 0) rc = seccomp_load(ctx);
  seccomp_release(ctx);
  // libseccomp reports errors as negative errno values, hence the -rc.
  if (rc != 0) return Status::Fail(std::string("seccomp: ") + std::strerror(-rc));
  return Status::Ok();
}

}  // namespace

Status EnterSandbox(int keepFd) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  if (::getppid() == 1) return Status::Fail("tracer gone");
  ::clearenv();
  if (Status st = closeOthers(keepFd); !st.ok()) return st;
  if (::chdir("/") != 0) return fail("chdir");
  if (Status st = limit(RLIMIT_CPU, kProbeCpuSeconds, "RLIMIT_CPU"); !st.ok()) return st;
  if (Status st = limit(RLIMIT_CORE, 0, "RLIMIT_CORE"); !st.ok()) return st;
  if (Status st = limit(RLIMIT_FSIZE, 0, "RLIMIT_FSIZE"); !st.ok()) return st;
  if (Status st = limit(RLIMIT_NOFILE, 1024, "RLIMIT_NOFILE"); !st.ok()) return st;
#if !VESK_PROBE_SANITIZED  // the sanitizers reserve terabytes of address space
  if (Status st = limit(RLIMIT_AS, kProbeAddressSpace, "RLIMIT_AS"); !st.ok()) return st;
#endif
  if (Status st = dropIds(); !st.ok()) return st;
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail("PR_SET_DUMPABLE");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("PR_SET_NO_NEW_PRIVS");
#if !VESK_PROBE_SANITIZED  // their runtimes open files at exit
  if (Status st = allowList(); !st.ok()) return st;
#endif
  return Status::Ok();
}

}  // namespace vesk::probe
