/*
 * Finds signs of miners and malware on the host and reports them as findings. Scan runs the
 * process, file, persistence and network checks, then the signature database and ClamAV passes
 * when they are configured. It stamps every finding with the scan time and keeps a copy for Latest
 * under the mutex. Process, file and cron checks add weighted reasons into a score and keep a
 * finding only at or above the configured minimum, rating 5 or more as high; the preload, network,
 * signature and ClamAV findings use fixed scores. Directory trees are walked through open
 * directory descriptors in byte-sorted name order.
 */
#include "threat/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "base/fs.h"
#include "base/strings.h"
#include "command/runner.h"
#include "logging/logging.h"
#include "procfs/read.h"
#include "telemetry/counters.h"
#include "threat/file_read.h"

namespace vesk::threat {

namespace {

// A ClamAV run, whether the check run or a scan, is counted as timed out after this many seconds.
constexpr int64_t kClamAVTimeoutSec = 300;
// This is the cap on the failure text that is logged and remembered in clamFailure_.
constexpr size_t kClamAVFailureMax = 300;
constexpr size_t kCommMax = 15;  // the kernel keeps this many bytes of a process name

struct Keyword {
  std::string_view text;
  int64_t weight;
};

// Keywords are matched against lower-cased content. Each keyword found adds its weight once,
// however often it appears, and different keywords add up.
constexpr Keyword kKeywords[] = {
    {"stratum+tcp://", 5}, {"--donate-level", 5}, {"cryptonight", 4}, {"randomx", 4},
    {"xmrig", 5},          {"/dev/tcp/", 4},      {"base64 -d", 3},   {"| base64", 2},
    {"chattr +i", 3},      {"crontab -", 2},      {"wget ", 1},       {"curl ", 1},
    {"nohup ", 1},         {"chmod +x", 1},       {"|sh", 2},         {"| sh", 2},
    {"|bash", 2},          {"| bash", 2},
};

constexpr std::string_view kSuspiciousDirs[] = {"/tmp/", "/dev/shm/", "/var/tmp/", "/run/"};

// These are the pool ports every signature set starts with; configured ports are added to them.
constexpr int64_t kBuiltinPorts[] = {3333,  4444,  5555,  6666,  7777, 8888, 9999,
                                     14433, 14444, 45560, 45700, 3357, 5730};

// Trailing slashes are dropped first, so "/a/b/" gives "b". "/" and names without a slash come
// back whole.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

struct FileID {
  dev_t dev;
  ino_t ino;
  // Orders by device, then inode, so the pair can key a std::set.
  bool operator<(const FileID& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::optional<FileID> fileID(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileID{st.st_dev, st.st_ino};
}

std::string dirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // The root keeps its slash: "/x" gives "/", and "x" gives "".
  return std::string(path.substr(0, slash == 0 ? 1 : slash));
}

std::string ownerHome(const std::string& procDir) {
  struct stat st {};
  if (::stat(procDir.c_str(), &st) != 0) return "";
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // A failed lookup or an unknown uid gives an empty home, which makes allowedExe skip every "~/"
  // prefix.
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return "";
  return pw.pw_dir ? pw.pw_dir : "";
}

// Started through a link: comm names a link in the executable's directory that
// resolves to the running file (python3 -> python3.11, vi -> vim.basic through
// /etc/alternatives).
bool commLinksToExe(const std::string& procRoot, int64_t pid, const ProcInfo& p) {
  if (p.comm.empty() || p.exe.empty() || p.comm.find('/') != std::string::npos) return false;
  auto running = fileID(procfs::pidPath(procRoot, pid, "exe"));
  if (!running) return false;
  // argv[0] is not followed: a user could point it at a hung network mount.
  auto id = fileID(base::joinPath(dirName(p.exe), p.comm));
  return id && id->dev == running->dev && id->ino == running->ino;
}

// The processes in name order (1, 10, 100, 2, ...); none when /proc cannot be listed.
std::vector<int64_t> pidsByName(const std::string& procRoot) {
  // A failed listing is treated as no processes, so each pass that uses it simply finds nothing.
  return procfs::listPids(procRoot, procfs::PidOrder::Name).value_or(std::vector<int64_t>{});
}

// Non-directory entries of dir, one level, sorted; nothing when unlistable.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  auto names = base::listDir(dir);
  if (!names) return out;
  for (const auto& n : *names) {
    std::string full = base::joinPath(dir, n);
    struct stat st {};
    // lstat is used here, so a link to a directory counts as a file. An entry that cannot be
    // stat'ed is kept.
    if (::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(full));
  }
  return out;
}

// The names in the open directory, sorted by bytes; none when it cannot be read.
std::vector<std::string> namesIn(int dirFd) {
  std::vector<std::string> names;
  // fdopendir takes ownership of the descriptor it gets and closedir closes it. A duplicate is
  // passed so that the caller's dirFd stays open for the openat calls that follow.
  int own = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return names;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return names;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  // Byte order makes the walk order, and so which files fall within maxFiles, the same from run to
  // run.
  std::sort(names.begin(), names.end());
  return names;
}

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

void walkDir(const std::string& configured, int dirFd, const std::string& dir, int64_t maxFiles,
             int64_t maxDepth, int64_t& counter, bool& stopped,
             const std::function<void(const WalkEntry&)>& visit) {
  // The walk goes depth first in name order. counter and stopped are shared through the whole
  // tree, so maxFiles bounds the tree rather than each directory.
  for (const auto& name : namesIn(dirFd)) {
    if (stopped) return;
    std::string path = base::joinPath(dir, name);
    struct stat st {};
    // Entries that vanished between the listing and fstatat are skipped.
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      std::string_view rest = path;
      if (startsWith(rest, configured)) rest.remove_prefix(configured.size());
      // Depth is the number of slashes in the path below the configured root. With root /tmp and
      // maxDepth 3, /tmp/a/b/c (rest /a/b/c, three slashes) is entered, but /tmp/a/b/c/d (four
      // slashes) is not.
      if (std::count(rest.begin(), rest.end(), '/') > maxDepth) continue;
      // O_NOFOLLOW plus the device and inode comparison ensure the directory descended into is the
      // one fstatat saw.
      base::UniqueFd sub(::openat(dirFd, name.c_str(), kDirFlags | O_NOFOLLOW));
      struct stat now {};
      if (!sub.valid() || ::fstat(sub.get(), &now) != 0 || now.st_dev != st.st_dev ||
          now.st_ino != st.st_ino)
        continue;  // swapped since it was listed
      walkDir(configured, sub.get(), path, maxFiles, maxDepth, counter, stopped, visit);
      continue;
    }
    // Only non-directories count toward maxFiles; descending into directories costs nothing.
    if (++counter > maxFiles) {
      // No later file of this tree would be examined either.
      stopped = true;
      return;
    }
    // The entry carries the parent's descriptor and the bare name so the visitor can open the file
    // relative to it. That descriptor stays open only while this directory is being walked.
    visit(WalkEntry{path, st, dirFd, name});
  }
}

// Persistence points lie in directories only root may change; a link there is
// followed when root made it.
ReadStatus readPersistenceFile(const std::string& path, std::string& out) {
  struct stat st {};
  // A link owned by root is followed, and a link owned by any other user is refused. A missing
  // path falls through to readRegularFile, which reports it as Missing.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && st.st_uid != 0) {
    out.clear();
    return ReadStatus::NotRegular;
  }
  return readRegularFile(path, 0, out);
}

}  // namespace

void Finding::write(json::Writer& w) const {
  w.beginObject();
  w.field("type", Type);
  // pid, path and cmdline are left out when they are zero or empty, so file findings carry no pid
  // key.
  if (PID != 0) w.field("pid", PID);
  w.field("name", Name);
  if (!Path.empty()) w.field("path", Path);
  if (!Cmdline.empty()) w.field("cmdline", Cmdline);
  w.field("score", Score);
  w.field("severity", Severity);
  w.key("reasons").list(Reasons);
  w.field("time", Time);
  w.endObject();
}

std::string Finding::ToJSON() const {
  json::Writer w;
  write(w);
  return w.take();
}

void writeFindings(json::Writer& w, const std::vector<Finding>& findings) {
  // No findings is written as JSON null, not as an empty array.
  if (findings.empty()) {
    w.null();
    return;
  }
  w.beginArray();
  for (const auto& f : findings) f.write(w);
  w.endArray();
}

std::string FindingsJSON(const std::vector<Finding>& findings) {
  json::Writer w;
  writeFindings(w, findings);
  return w.take();
}

const std::vector<std::string>& builtinMinerNames() {
  static const std::vector<std::string> names = {
      "xmrig",       "xmr-stak",  "minerd",       "cpuminer",     "ccminer",    "cgminer",
      "bfgminer",    "ethminer",  "phoenixminer", "lolminer",     "nbminer",    "t-rex",
      "trex",        "nanominer", "gminer",       "teamredminer", "srbminer",   "xmrminer",
      "cryptonight", "randomx",   "kdevtmpfsi",   "kinsing",      "dbused",     "sysupdate",
      "watchdogs",   "xanthe",    "kthrotlds",    "sustes",       "ksoftirqds", "tsunami",
      "pnscan",      "solr.sh"};
  return names;
}

// This is a substring match on the lower-cased text, so the first listed name found wins. Extra
// names are lower-cased in NewSignatures, and the built-in ones are already lower case.
std::optional<std::string> Signatures::matchMinerName(std::string_view text) const {
  std::string lower = base::toLower(text);
  for (const auto& name : MinerNames) {
    if (lower.find(name) != std::string::npos) return name;
  }
  return std::nullopt;
}

Signatures NewSignatures(const std::vector<std::string>& extraNames,
                         const std::vector<int64_t>& extraPorts) {
  Signatures s;
  s.MinerNames = builtinMinerNames();
  for (const auto& n : extraNames) {
    // Extra names are trimmed and lower-cased to match the lower-cased text; blank ones are
    // dropped.
    std::string v = base::toLower(base::trim(n));
    if (!v.empty()) s.MinerNames.push_back(std::move(v));
  }
  for (int64_t p : kBuiltinPorts) s.PoolPorts.insert(p);
  for (int64_t p : extraPorts) s.PoolPorts.insert(p);
  return s;
}

ProcInfo readProcInfo(const std::string& procRoot, int64_t pid) {
  ProcInfo p;
  p.pid = pid;
  p.comm = procfs::readComm(pid, procRoot);
  p.cmdline = procfs::readCmdline(pid, procRoot);
  procfs::ExeLink exe = procfs::readExe(pid, procRoot);
  p.exe = std::move(exe.path);
  p.exeUnreadable = !exe.readable;
  p.exeDeleted = exe.deleted;
  p.cwd = procfs::readlink(procfs::pidPath(procRoot, pid, "cwd"));
  // The link test runs only when the names differ, since it costs two stat calls.
  p.commLinksToExe = !sameProgramName(p.comm, baseName(p.exe)) && commLinksToExe(procRoot, pid, p);
  return p;
}

bool sameProgramName(std::string_view comm, std::string_view exeBase) {
  // An empty comm is not treated as a mismatch.
  if (comm.empty() || comm == exeBase) return true;
  if (!startsWith(exeBase, comm)) return false;
  // A comm of exactly kCommMax bytes may be the kernel's truncated name, so any executable name
  // that starts with it matches.
  if (comm.size() == kCommMax) return true;
  // A version suffix: digits in dot-separated groups, after an optional . or -.
  std::string_view rest = exeBase.substr(comm.size());
  // rest is never empty here, because exeBase is longer than comm. Examples: python3 against
  // python3.11 leaves "11" (true); node against node-18.2 leaves "18.2" (true); foo against foo.1.
  // ends on a dot (false); foo against foobar fails on 'b' (false).
  if (rest.front() == '.' || rest.front() == '-') rest.remove_prefix(1);
  if (rest.empty()) return false;
  bool digitBefore = false;
  for (char c : rest) {
    if (c >= '0' && c <= '9') {
      digitBefore = true;
    } else if (c == '.' && digitBefore) {
      digitBefore = false;
    } else {
      return false;
    }
  }
  return digitBefore;
}

bool allowedExe(std::string_view exe, const std::vector<std::string>& prefixes,
                std::string_view home) {
  for (const auto& prefix : prefixes) {
    std::string full = prefix;
    // "~/" prefixes are resolved against the process owner's home, and an empty or "/" home skips
    // them. For example, home /home/u with prefix ~/bin/ gives /home/u/bin/.
    if (startsWith(prefix, "~/")) {
      if (home.empty() || home == "/") continue;
      full = std::string(home) + (home.back() == '/' ? "" : "/") + prefix.substr(2);
    }
    // A resolved prefix that is empty never matches.
    if (!full.empty() && startsWith(exe, full)) return true;
  }
  return false;
}

bool inSuspiciousDir(std::string_view path) {
  for (auto dir : kSuspiciousDirs)
    if (startsWith(path, dir)) return true;
  return false;
}

bool looksLikeKernelThread(std::string_view comm) {
  return !comm.empty() && comm.front() == '[' && comm.back() == ']';
}

// A score of 5 or more is high. For example, one miner-name hit alone (5) is high, while a deleted
// executable alone (3) is suspicious.
std::string severityFor(int64_t score) { return score >= 5 ? "high" : "suspicious"; }

ScoreResult scoreProcess(const ProcInfo& p, const Signatures& sig, bool allowed) {
  ScoreResult r;
  auto add = [&](int64_t points, std::string reason) {
    r.score += points;
    r.reasons.push_back(std::move(reason));
  };
  // comm and cmdline are joined, so a name in either one counts, but only once.
  if (auto name = sig.matchMinerName(p.comm + " " + p.cmdline)) {
    add(5, "命中挖矿/木马特征名: " + *name);
  }
  std::string cmd = base::toLower(p.cmdline);
  if (base::contains(cmd, "stratum+tcp://") || base::contains(cmd, "--donate-level")) {
    add(4, "命令行含矿池协议/挖矿参数");
  }
  // An allowed executable skips only the path-based checks. The name, command-line, deleted-file
  // and kernel-thread checks still apply.
  bool checkPaths = !allowed;
  if (checkPaths && !p.exe.empty() && inSuspiciousDir(p.exe))
    add(3, "可执行文件位于可疑目录: " + p.exe);
  if (p.exeDeleted) add(3, "可执行文件已被删除(进程仍在运行)");
  bool kernelLike = looksLikeKernelThread(p.comm);
  // A bracketed name is scored only when its exe link was readable and non-empty.
  if (kernelLike && !p.exeUnreadable && !p.exe.empty()) {
    add(4, "伪装成内核线程但拥有可执行文件: " + p.comm);
  }
  if (checkPaths && !p.exe.empty() && base::contains(p.exe, "/."))
    add(2, "可执行文件位于隐藏路径: " + p.exe);
  // The mismatch check is skipped for deleted executables, bracketed names and comms reached
  // through a link, since those cases are scored above or cleared by the link test.
  if (checkPaths && !p.exe.empty() && !p.exeDeleted && !p.comm.empty() && !kernelLike &&
      !p.commLinksToExe) {
    std::string base = baseName(p.exe);
    if (!base.empty() && !sameProgramName(p.comm, base)) {
      add(1, "进程名与可执行文件名不一致(" + p.comm + " vs " + base + ")");
    }
  }
  if (checkPaths && !p.cwd.empty() && inSuspiciousDir(p.cwd))
    add(1, "工作目录位于可疑目录: " + p.cwd);
  return r;
}

ScoreResult scoreFileContent(const std::string& path, bool executable, std::string_view content) {
  ScoreResult r;
  std::string base = base::toLower(baseName(path));
  // Only the first built-in name found in the base name counts (5 points); configured extra names
  // are not used for files.
  for (const auto& name : builtinMinerNames()) {
    if (base.find(name) != std::string::npos) {
      r.score += 5;
      r.reasons.push_back("文件名命中挖矿/木马特征: " + name);
      break;
    }
  }
  if (executable && inSuspiciousDir(path)) {
    r.score += 2;
    r.reasons.push_back("临时目录下的可执行文件");
  }
  // Empty content, whether the file was unread or empty, skips the keyword scan, but the name and
  // mode still score.
  if (!content.empty()) {
    std::string lower = base::toLower(content);
    for (const auto& k : kKeywords) {
      if (lower.find(k.text) != std::string::npos) {
        r.score += k.weight;
        r.reasons.push_back("内容含可疑关键字: " + std::string(k.text));
      }
    }
  }
  return r;
}

std::vector<NetConn> parseNetConnections(std::string_view text) {
  // A busy host has tens of thousands of lines here: no copy of the text per line.
  std::vector<NetConn> out;
  procfs::eachTCPSocket(text, [&](const procfs::TCPSocket& s) {
    // Entries without a remote port or an inode cannot be tied to a process, so they are dropped.
    if (s.remPort < 0 || s.inode.empty()) return;
    out.push_back(NetConn{std::string(s.state), s.remPort, std::string(s.inode)});
  });
  return out;
}

std::vector<std::pair<std::string, std::string>> parseClamAVOutput(std::string_view output) {
  std::vector<std::pair<std::string, std::string>> hits;
  for (const auto& line : base::split(output, "\n")) {
    // Only lines ending in FOUND count; summary and error lines are skipped.
    if (!endsWith(base::trim(line), "FOUND")) continue;
    std::string path, name;
    // clamscan writes "<path>: <name> FOUND" and signature names hold no ": ", so
    // the last ": " ends the path even when the file name has colons of its own.
    size_t colon = line.rfind(": ");
    // Without ": " the first colon splits the line. Without any colon the whole line is the path
    // and the name stays empty.
    if (colon == std::string::npos) colon = line.find(':');
    if (colon == std::string::npos) {
      path = std::string(base::trim(line));
    } else {
      path = std::string(base::trim(std::string_view(line).substr(0, colon)));
      std::string_view n = base::trim(std::string_view(line).substr(colon + 1));
      // For example, "/tmp/a:b.bin: Some.Sig FOUND" gives the path /tmp/a:b.bin and the name
      // Some.Sig.
      if (endsWith(n, "FOUND")) n.remove_suffix(5);
      name = std::string(base::trim(n));
    }
    hits.emplace_back(std::move(path), std::move(name));
  }
  return hits;
}

std::string clamAVFailure(int code, bool timedOut, std::string_view output) {
  // Exit 0 (clean) and 1 (found infected files) are ClamAV's normal statuses; any other code, or a
  // timeout, is a failure.
  if (!timedOut && (code == 0 || code == 1)) return "";
  std::string what = timedOut     ? "timed out"
                     : code == -2 ? "could not start"
                     : code == -1 ? "killed by a signal"
                                  : "exit status " + base::itoa(code);
  // The first line mentioning ERROR or Error is appended as the reason.
  for (const auto& line : base::split(output, "\n")) {
    std::string_view t = base::trim(line);
    if (base::contains(t, "ERROR") || base::contains(t, "Error")) {
      what += ": " + std::string(t);
      break;
    }
  }
  if (what.size() > kClamAVFailureMax) what.resize(kClamAVFailureMax);
  return what;
}

std::string clamdSocketPath(std::string_view confText) {
  for (const auto& line : base::split(confText, "\n")) {
    std::string_view t = base::trim(line);
    // The keyword must be followed by a space or a tab (11 is the length of "LocalSocket"), so
    // lines such as LocalSocketGroup are skipped. The first matching line wins.
    if (!startsWith(t, "LocalSocket") || t.size() == 11 || (t[11] != ' ' && t[11] != '\t')) {
      continue;
    }
    return std::string(base::trim(t.substr(11)));
  }
  return "";
}

bool trustedClamdSocket(const std::string& socketPath) {
  // clamdscan --fdpass hands clamd open descriptors of files only root may read: the
  // socket and its directory must belong to root or to the clamav account, or any
  // user able to place a socket there would receive them.
  uid_t clamav = 0;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // Without a clamav account, clamav stays 0, so only root is trusted.
  if (::getpwnam_r("clamav", &pw, buf.data(), buf.size(), &found) == 0 && found) clamav = pw.pw_uid;
  auto trustedOwner = [&](uid_t uid) { return uid == 0 || uid == clamav; };
  struct stat sock {
  }, dir{};
  // lstat is used, so a link standing at the socket path is not a socket and is refused.
  if (::lstat(socketPath.c_str(), &sock) != 0 || !S_ISSOCK(sock.st_mode)) return false;
  if (!trustedOwner(sock.st_uid)) return false;
  std::string parent = dirName(socketPath);
  if (parent.empty() || ::lstat(parent.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) return false;
  // The directory must also be unwritable by group and others, so no other user can replace the
  // socket inside it.
  return trustedOwner(dir.st_uid) && (dir.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool clamdAnswers(const std::string& socketPath) {
  sockaddr_un addr{};
  // sun_path needs room for the terminating NUL, which the zeroed address supplies; hence the >=
  // test.
  if (socketPath.empty() || socketPath.size() >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  socketPath.copy(addr.sun_path, socketPath.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{2, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);  // best effort bound
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    // A live clamd answers PING with PONG. Only the first four bytes of the reply are compared, so
    // whatever follows them does not matter.
    constexpr std::string_view kPing = "nPING\n";
    if (::send(fd, kPing.data(), kPing.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(kPing.size())) {
      char buf[16] = {};
      ssize_t n = ::recv(fd, buf, sizeof buf - 1, 0);
      ok = n >= 4 && std::string_view(buf, static_cast<size_t>(n)).substr(0, 4) == "PONG";
    }
  }
  ::close(fd);
  return ok;
}

namespace {

void walkTree(const std::string& root, int64_t maxFiles, int64_t maxDepth,
              const std::function<void(const WalkEntry&)>& visit) {
  struct stat st {};
  // A missing root is skipped silently.
  if (::lstat(root.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    // A configured link to a directory is the operator's choice: walk it.
    struct stat target {};
    if (!S_ISLNK(st.st_mode) || ::stat(root.c_str(), &target) != 0 || !S_ISDIR(target.st_mode)) {
      // A root that is a file, or a link to a non-directory, is visited itself as one file. It has
      // no parent descriptor, so its entry uses AT_FDCWD with the full path as the name.
      if (maxFiles >= 1) visit(WalkEntry{root, st, AT_FDCWD, root});
      return;
    }
  }
  // The root is opened with links followed, unlike the directories below it.
  base::UniqueFd fd(::open(root.c_str(), kDirFlags));
  if (!fd.valid()) return;
  int64_t counter = 0;
  bool stopped = false;
  walkDir(root, fd.get(), root, maxFiles, maxDepth, counter, stopped, visit);
}

}  // namespace

void walkScanDir(const std::string& root, int64_t maxFiles,
                 const std::function<void(const WalkEntry&)>& visit) {
  // File and signature scans go at most three directory levels below each root.
  walkTree(root, maxFiles, 3, visit);
}

// selfPid lets the process, network and signature passes know this daemon's own process.
SystemPaths::SystemPaths() : selfPid(::getpid()) {}

Scanner::Scanner(config::Threat cfg, SystemPaths paths)
    : cfg_(std::move(cfg)),
      paths_(std::move(paths)),
      sig_(NewSignatures(cfg_.ExtraNamePatterns, cfg_.ExtraPoolPorts)) {
  if (cfg_.SignatureDB.Enabled && !cfg_.SignatureDB.Path.empty()) {
    // The status of this Load is dropped here; ReloadDB reports the status of later loads.
    db_ = std::make_unique<SigDB>(cfg_.SignatureDB.Path, paths_.patternBudget);
    (void)db_->Load();  // an unreadable directory leaves the database empty
  }
}

std::unique_ptr<Scanner> NewScanner(const config::Threat& cfg, SystemPaths paths) {
  return std::make_unique<Scanner>(cfg, std::move(paths));
}

std::vector<Finding> Scanner::Scan(int64_t t) {
  std::vector<Finding> all;
  auto append = [&](std::vector<Finding> part) {
    for (auto& f : part) all.push_back(std::move(f));
  };
  // The passes run in a fixed order, so findings come grouped by kind in that order.
  append(scanProcesses());
  append(scanFiles());
  append(scanPersistence());
  append(scanNetwork());
  // The signature pass runs only when a database loaded with entries; the ClamAV pass runs only
  // when it is enabled.
  if (db_ && !db_->Empty()) append(scanSignatures());
  if (cfg_.Clamav.Enabled) append(scanClamAV());
  // Every finding of one scan gets the same time, the one passed to Scan.
  for (auto& f : all) f.Time = static_cast<double>(t);
  {
    std::lock_guard lock(mu_);
    // latest_ is replaced whole under the lock, so Latest returns one scan's findings, never a mix
    // of two.
    latest_ = all;
  }
  return all;
}

std::vector<Finding> Scanner::Latest() const {
  std::lock_guard lock(mu_);
  return latest_;
}

Result<DBCounts> Scanner::ReloadDB() {
  // Without a database, a reload succeeds with zero counts.
  if (!db_) return threat::DBCounts{};
  if (Status err = db_->Load(); !err.ok()) return Result<threat::DBCounts>::Fail(err);
  return db_->Counts();
}

DBCounts Scanner::DBCounts() const { return db_ ? db_->Counts() : threat::DBCounts{}; }

std::vector<Finding> Scanner::scanProcesses() const {
  std::vector<Finding> out;
  // Home directories are looked up only when a "~/" prefix exists, since each lookup costs a stat
  // and a password-database call.
  bool homeNeeded = std::any_of(cfg_.AllowExePrefixes.begin(), cfg_.AllowExePrefixes.end(),
                                [](const std::string& prefix) { return startsWith(prefix, "~/"); });
  for (int64_t pid : pidsByName(paths_.procRoot)) {
    if (pid == paths_.selfPid) continue;
    ProcInfo p = readProcInfo(paths_.procRoot, pid);
    bool allowed = false;
    // With no exe or no allow list nothing is allowed, so every path check applies.
    if (!p.exe.empty() && !cfg_.AllowExePrefixes.empty()) {
      std::string home = homeNeeded ? ownerHome(procfs::pidPath(paths_.procRoot, pid, "")) : "";
      allowed = allowedExe(p.exe, cfg_.AllowExePrefixes, home);
    }
    ScoreResult s = scoreProcess(p, sig_, allowed);
    if (s.score < cfg_.MinScoreAlert) continue;
    out.push_back(Finding{"process", pid, p.comm, p.exe, p.cmdline, s.score, severityFor(s.score),
                          std::move(s.reasons)});
  }
  return out;
}

std::vector<Finding> Scanner::scanFiles() const {
  std::vector<Finding> out;
  // KiB to bytes; for example, 512 gives 524288.
  int64_t limit = cfg_.MaxFileSizeKB * 1024;
  // One buffer is reused for every file and cleared whenever a read does not succeed.
  std::string content;
  for (const auto& dir : cfg_.ScanDirs) {
    walkScanDir(dir, cfg_.MaxFilesPerDir, [&](const WalkEntry& e) {
      // Any execute bit (owner, group or other) marks the file as executable.
      bool executable = (e.st.st_mode & 0111) != 0;
      // Without a positive size bound nothing is read: names and modes only. A link
      // is judged by its name and mode alone: what it names may be any file.
      if (limit <= 0 || readSeenFile(e.dirFd, e.name, e.st, limit, content) != ReadStatus::Ok)
        content.clear();
      ScoreResult s = scoreFileContent(e.path, executable, content);
      if (s.score < cfg_.MinScoreAlert) return;
      out.push_back(Finding{"file", 0, baseName(e.path), e.path, "", s.score, severityFor(s.score),
                            std::move(s.reasons)});
    });
  }
  return out;
}

std::vector<Finding> Scanner::scanPersistence() const {
  std::vector<Finding> out;
  std::string content;
  (void)readPersistenceFile(paths_.ldPreload, content);  // unreadable counts as empty
  std::string_view preload = base::trim(content);
  if (!preload.empty()) {
    // Any non-empty preload file is one high finding, and only its first line is quoted in the
    // reason.
    std::string_view first = preload.substr(0, preload.find('\n'));
    out.push_back(Finding{"persistence",
                          0,
                          "ld.so.preload",
                          paths_.ldPreload,
                          "",
                          5,
                          "high",
                          {"存在 ld.so.preload 全局注入: " + std::string(first)}});
  }

  // The candidates are the main crontab plus every non-directory entry of each cron directory, in
  // that order.
  std::vector<std::string> candidates = {paths_.crontab};
  for (const auto& dir : paths_.cronDirs) {
    for (auto& f : filesIn(dir)) candidates.push_back(std::move(f));
  }
  for (const auto& path : candidates) {
    // Refused links, unreadable files and empty files are skipped.
    if (readPersistenceFile(path, content) != ReadStatus::Ok || content.empty()) continue;
    // Cron files are never scored as executables.
    ScoreResult s = scoreFileContent(path, false, content);
    if (s.score < cfg_.MinScoreAlert) continue;
    out.push_back(Finding{"persistence", 0, "cron:" + baseName(path), path, "", s.score,
                          severityFor(s.score), std::move(s.reasons)});
  }
  return out;
}

std::vector<Finding> Scanner::scanNetwork() const {
  std::vector<Finding> out;
  // Maps each socket inode to the pid holding it. An inode shared by several processes keeps the
  // last pid in listing order.
  std::unordered_map<std::string, int64_t> owners;
  constexpr std::string_view kSocket = "socket:[";
  for (int64_t pid : pidsByName(paths_.procRoot)) {
    std::string fdDir = procfs::pidPath(paths_.procRoot, pid, "fd");
    auto fds = base::listDir(fdDir);
    if (!fds) continue;
    for (const auto& fd : *fds) {
      std::string target = procfs::readlink(fdDir + "/" + fd);
      if (!startsWith(target, kSocket)) continue;
      std::string_view inode = std::string_view(target).substr(kSocket.size());
      // The link reads like socket:[12345]. The prefix and bracket are removed to leave the inode
      // text as the tcp tables write it.
      if (endsWith(inode, "]")) inode.remove_suffix(1);
      owners[std::string(inode)] = pid;
    }
  }

  // Both the IPv4 and IPv6 tables are read; an unreadable table reads as empty.
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::string text = procfs::readText(paths_.procRoot + table).value_or("");
    for (const auto& c : parseNetConnections(text)) {
      // "01" is the established state in the kernel's tcp tables, and only established connections
      // to a pool port count.
      if (c.state != "01" || !sig_.PoolPorts.count(c.remPort)) continue;
      Finding f{"network", 0, "",           "",
                "",        4, "suspicious", {"连接疑似矿池端口 " + base::itoa(c.remPort)}};
      auto it = owners.find(c.inode);
      // This daemon's own connections are not reported.
      if (it != owners.end() && it->second == paths_.selfPid) continue;
      // An owner that could not be found leaves the finding without a pid, name or path.
      if (it != owners.end() && it->second > 0) {
        ProcInfo p = readProcInfo(paths_.procRoot, it->second);
        f.PID = it->second;
        f.Name = p.comm;
        f.Path = p.exe;
        f.Cmdline = p.cmdline;
      }
      out.push_back(std::move(f));
    }
  }
  return out;
}

std::vector<Finding> Scanner::scanSignatures() const {
  std::vector<Finding> out;
  if (!db_) return out;
  // MiB to bytes.
  int64_t limit = cfg_.SignatureDB.MaxScanSizeMB * 1048576;
  std::unordered_set<std::string> examinedPaths;
  std::set<FileID> examinedFiles;
  // fd is what is read, path what is reported. Each file once, however many names or
  // processes it has.
  auto check = [&](int fd, const std::string& path) {
    struct stat st {};
    // A file already scanned under another name, or through another process, is skipped by its
    // device and inode.
    if (::fstat(fd, &st) != 0 || !examinedFiles.insert(FileID{st.st_dev, st.st_ino}).second) return;
    SigMatch m = db_->ScanFd(fd, limit);
    if (m.timedOut) {
      logging::Warnf(
          "threat signature scan skipped %s: pattern matching took over %dms of CPU time", path,
          static_cast<int64_t>(paths_.patternBudget.count()));
    }
    if (!m.found) return;
    out.push_back(Finding{
        "signature", 0, m.name, path, "", 10, "high", {"病毒库命中(" + m.kind + "): " + m.name}});
  };
  for (const auto& dir : cfg_.ScanDirs) {
    walkScanDir(dir, cfg_.MaxFilesPerDir, [&](const WalkEntry& e) {
      // Overlapping scan directories can yield the same path twice; it is examined only once.
      if (!examinedPaths.insert(e.path).second) return;
      ReadStatus why = ReadStatus::Failed;
      base::UniqueFd fd(openSeenFile(e.dirFd, e.name, e.st, &why));
      if (fd.valid()) check(fd.get(), e.path);
    });
  }
  // A running executable is read through /proc/<pid>/exe itself, which opens the
  // file the process runs, also after it was deleted (when a user may have put
  // anything at the old path) or when it lives in another mount namespace.
  for (int64_t pid : pidsByName(paths_.procRoot)) {
    procfs::ExeLink exe = procfs::readExe(pid, paths_.procRoot);
    if (exe.path.empty()) continue;
    base::UniqueFd fd(::open(procfs::pidPath(paths_.procRoot, pid, "exe").c_str(),
                             O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.valid()) check(fd.get(), exe.path);
  }
  return out;
}

namespace {

// ClamAV's own default depth of directory recursion.
constexpr int64_t kClamAVMaxDepth = 15;

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    // Bytes below space, and DEL, include the newline, which would break the one-path-per-line
    // list.
    return b < 0x20 || b == 0x7F;
  });
}

// Writes the paths one per line to a new private temporary file; its path, or ""
// when it cannot be written.
std::string writeFileList(const std::vector<std::string>& paths) {
  std::error_code ec;
  std::string tmpl = (std::filesystem::temp_directory_path(ec) / "vesk-clamav-XXXXXX").string();
  // mkostemp fills in the XXXXXX and creates the file readable and writable by its owner only.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  for (const auto& p : paths) text += p + "\n";
  bool ok = true;
  for (size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // Interrupted writes are retried. A zero or failed write ends the loop, and the file is then
    // removed.
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // A failing close also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(tmpl.c_str());
    return "";
  }
  return tmpl;
}

}  // namespace

ClamAVHits clamAVHitsFor(std::string_view output, const std::set<std::string>& submitted) {
  ClamAVHits out;
  for (auto& [path, name] : parseClamAVOutput(output)) {
    // Result lines for paths that were not submitted are counted as unmatched instead of reported.
    if (submitted.count(path)) {
      out.hits.emplace_back(std::move(path), std::move(name));
    } else {
      ++out.unmatched;
    }
  }
  return out;
}

std::vector<std::string> Scanner::clamAVFiles() const {
  std::set<std::string> seen;
  std::vector<std::string> files;
  for (const auto& dir : cfg_.ScanDirs) {
    walkTree(dir, cfg_.MaxFilesPerDir, kClamAVMaxDepth, [&](const WalkEntry& e) {
      const std::string& path = e.path;
      const struct stat& st = e.st;
      if (!S_ISREG(st.st_mode)) return;  // links, pipes and devices are not handed over
      if (hasControlByte(path)) {
        logging::Warnf("threat clamav skips %s: control characters in the name", path);
        return;
      }
      // Overlapping scan directories yield each path only once, in walk order.
      if (seen.insert(path).second) files.push_back(path);
    });
  }
  return files;
}

std::optional<Scanner::ClamAVCommand> Scanner::clamAVCommand() const {
  // A running clamd has its database loaded already; clamscan would load it again
  // (about a gigabyte with the official databases) for every run. --fdpass lets
  // clamd read files that only root may open.
  std::string conf = procfs::readText(paths_.clamdConf).value_or("");
  std::string socket = clamdSocketPath(conf);
  // clamdscan is used only when it is installed, its socket passes the ownership checks and clamd
  // answers a ping. Otherwise the configured program, or clamscan by default, is used.
  if (command::look("clamdscan") && trustedClamdSocket(socket) && clamdAnswers(socket)) {
    return ClamAVCommand{
        "clamdscan",
        {"--config-file=" + paths_.clamdConf, "--fdpass", "--no-summary", "--infected"},
        true};
  }
  std::string program = cfg_.Clamav.Path.empty() ? "clamscan" : cfg_.Clamav.Path;
  if (!command::look(program)) return std::nullopt;
  // false marks a clamscan run, which CheckClamAV verifies by running it.
  return ClamAVCommand{program, {"--no-summary", "--infected"}, false};
}

Status Scanner::CheckClamAV() const {
  std::optional<ClamAVCommand> cmd = clamAVCommand();
  if (!cmd) {
    return Status::Fail((cfg_.Clamav.Path.empty() ? "clamscan" : cfg_.Clamav.Path) + ": not found");
  }
  if (cmd->clamd) return Status::Ok();  // it answered; clamd answers with its database loaded
  // "-" scans standard input, which is empty: the run loads the signatures and
  // scans nothing.
  command::CmdResult r = command::runCore(command::seconds(kClamAVTimeoutSec), cmd->program, {"-"});
  if (std::string failure = clamAVFailure(r.code, r.timedOut, r.output); !failure.empty())
    return Status::Fail(cmd->program + ": " + failure);
  for (const auto& line : base::split(r.output, "\n")) {
    std::string_view t = base::trim(line);
    // A run that loaded no signatures exits cleanly but would find nothing, so its "Known viruses"
    // line is checked.
    if (t == "Known viruses: 0") return Status::Fail(cmd->program + ": no signatures loaded");
  }
  return Status::Ok();
}

std::vector<Finding> Scanner::scanClamAV() const {
  std::vector<Finding> out;
  if (cfg_.ScanDirs.empty()) return out;
  std::optional<ClamAVCommand> cmd = clamAVCommand();
  if (!cmd) return out;
  const std::string& program = cmd->program;
  command::Args args = cmd->args;
  // The scanner gets the files by list, one per line, and only results for listed
  // files count: a name holding a newline could otherwise write a result line of
  // its own for another file.
  std::vector<std::string> files = clamAVFiles();
  // With nothing to scan, ClamAV is not started at all, and clamFailure_ keeps its previous value.
  if (files.empty()) return out;
  std::string list = writeFileList(files);
  if (list.empty()) {
    logging::Warnf("threat clamav: cannot write the list of files to scan");
    return out;
  }
  args.push_back("--file-list=" + list);
  command::CmdResult r = command::runCore(command::seconds(kClamAVTimeoutSec), program, args);
  ::unlink(list.c_str());
  // Only results for listed paths become findings.
  ClamAVHits got = clamAVHitsFor(r.output, std::set<std::string>(files.begin(), files.end()));
  for (auto& [path, name] : got.hits) {
    out.push_back(
        Finding{"clamav", 0, name, path, "", 10, "high", {"ClamAV 命中病毒特征: " + name}});
  }
  if (got.unmatched > 0) {
    logging::Warnf("threat %s: %d result lines name no file that was scanned, ignored", program,
                   static_cast<int64_t>(got.unmatched));
  }

  std::string failure = clamAVFailure(r.code, r.timedOut, r.output);
  if (!failure.empty()) {
    telemetry::Add(telemetry::kClamAVFailed, {{"scanner", baseName(program)}});
    // A failure is logged only when its text differs from the last run's, so a lasting failure
    // warns once, while the metric counts every failed run.
    if (failure != clamFailure_) logging::Warnf("threat %s cannot scan: %s", program, failure);
  } else if (!clamFailure_.empty()) {
    // Recovery is logged once, on the first clean run after a failed one.
    logging::Infof("threat %s scans again", program);
  }
  // The failure text is kept for the next scan's comparison; an empty string means the last run
  // succeeded.
  clamFailure_ = std::move(failure);
  return out;
}

}  // namespace vesk::threat
