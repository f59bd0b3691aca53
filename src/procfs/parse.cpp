/*
 * Turns the texts of /proc/stat, meminfo, loadavg, <pid>/stat, mounts and filesystems into plain
 * structs, with small number readers that every parser here uses. The line parsers split text with
 * base::eachLine and base::fieldsOf and convert fields with atou or atof, which give 0 for
 * anything unreadable, so a garbled field becomes a zero rather than a failure. parseCPUTotal and
 * parsePidStat instead walk the text once with nextUint and skipField, consuming fields from the
 * front of a view, and give nothing when the text ends early. busyPercent and usedMemPercent
 * derive percentages from parsed values, and the file system helpers decide which mounts count as
 * disks.
 */
#include "procfs/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace vesk::procfs {

namespace {

CPUTimes cpuFromFields(const std::vector<std::string_view>& f) {
  // Index 0 is the "cpu" or "cpuN" key itself; a field past the end of a short line gives 0
  // instead of reading out of range.
  auto at = [&](size_t i) { return i < f.size() ? atou(f[i]) : 0; };
  return CPUTimes{at(1), at(2), at(3), at(4), at(5), at(6), at(7), at(8)};
}

// An unsigned decimal field at the front of s (after blanks), consumed; false at
// the end or on anything that is not a number. A leading '-' reads as 0.
bool nextUint(std::string_view& s, uint64_t& out) {
  // Only blanks and tabs are skipped, so a newline ends the scan with false, which keeps
  // parseCPUTotal from reading into the next line; the view is advanced only on success, so a
  // failed call leaves it where it was.
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  if (i == s.size()) return false;
  // A negative field is consumed whole but yields 0, so the fields after it are still read from
  // the right position.
  bool neg = s[i] == '-';
  if (neg) ++i;
  uint64_t v = 0;
  size_t start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9')
    v = v * 10 + static_cast<uint64_t>(s[i++] - '0');
  // A lone '-' or any non-digit consumes nothing and gives false.
  if (i == start) return false;
  s.remove_prefix(i);
  out = neg ? 0 : v;
  return true;
}

// Skips one blank-separated field.
bool skipField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  // Only blanks before the field are skipped; false when nothing but blanks is left, which
  // parsePidStat takes as a line cut short.
  if (i == s.size()) return false;
  while (i < s.size() && s[i] != ' ' && s[i] != '\n') ++i;
  s.remove_prefix(i);
  return true;
}

// The text behind the process name of a /proc/<pid>/stat line.
std::optional<std::string_view> afterName(std::string_view text) {
  // The last ')' is used because the name itself may hold ')': "1234 (a) b) S 1 ..." still gives "
  // S 1 ...".
  size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  return text.substr(close + 1);
}

}  // namespace

uint64_t atou(std::string_view s) {
  s = base::trim(s);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // A partial parse such as "12x" fails the end-pointer check, and a '-' or a value above the
  // uint64_t range makes from_chars fail; all give 0.
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return v;
}

double atof(std::string_view s) {
  s = base::trim(s);
  // from_chars takes a leading '-' but not a '+', so the '+' is stripped here for "+1.5" to read
  // as 1.5.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
  return std::isfinite(v) ? v : 0;  // "nan" and "inf" are no measurements
}

std::optional<int64_t> parseHex(std::string_view s) {
  // Fifteen hex digits are at most 60 bits, so v * 16 + d stays inside int64_t; longer text is
  // refused.
  if (s.empty() || s.size() > 15) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    v = v * 16 + d;
  }
  return v;
}

uint64_t CPUTimes::total() const {
  return user + nice + system + idle + iowait + irq + softirq + steal;
}

uint64_t CPUTimes::busy() const { return total() - idle - iowait; }

SystemStat parseStat(std::string_view text) {
  SystemStat info;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    if (f.empty()) return;
    std::string_view k = f[0];
    // The exact "cpu" key is tested first, since the prefix test below would also match it;
    // per-core keys go into a std::map and so sort as strings, cpu10 before cpu2.
    if (k == "cpu") {
      info.cpu = cpuFromFields(f);
    } else if (k.size() >= 3 && k.substr(0, 3) == "cpu") {
      info.cores[std::string(k)] = cpuFromFields(f);
    } else if (k == "ctxt" && f.size() >= 2) {
      info.ctxt = atou(f[1]);
    } else if (k == "intr" && f.size() >= 2) {
      info.intr = atou(f[1]);
    }
  });
  return info;
}

std::optional<CPUTimes> parseCPUTotal(std::string_view text) {
  // Only the very start of the text is checked, so the aggregate line must come first; a text
  // starting with "cpu0" fails the "cpu " test.
  if (text.substr(0, 4) != "cpu ") return std::nullopt;
  std::string_view s = text.substr(4);  // the numbers stop at the end of the line
  uint64_t v[8] = {};
  int got = 0;
  while (got < 8 && nextUint(s, v[got])) ++got;
  // Four counters are user, nice, system and idle; counters not read stay 0 from the initializer.
  if (got < 4) return std::nullopt;
  return CPUTimes{v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]};
}

double busyPercent(const CPUTimes& prev, const CPUTimes& cur) {
  uint64_t total = cur.total(), busy = cur.busy();
  uint64_t prevTotal = prev.total(), prevBusy = prev.busy();
  // Example: prev total 1000 and busy 200, cur total 1100 and busy 250 give 50 / 100 * 100 = 50.
  // Readings out of order give 0 rather than an enormous unsigned difference.
  if (total <= prevTotal || busy < prevBusy) return 0;
  double pct = static_cast<double>(busy - prevBusy) / static_cast<double>(total - prevTotal) * 100;
  // Counters large enough to wrap the sums must not give more than 100.
  return std::clamp(pct, 0.0, 100.0);
}

MemInfo parseMeminfo(std::string_view text) {
  MemInfo m;
  base::eachLine(text, [&](std::string_view line) {
    size_t colon = line.find(':');
    // Lines without a colon are ignored; the key is everything before the first colon.
    if (colon == std::string_view::npos) return;
    std::string_view key = base::trim(line.substr(0, colon));
    uint64_t* into = nullptr;
    if (key == "MemTotal") {
      into = &m.total;
      // The have flags are set on seeing the key even when the number after it does not parse,
      // which then leaves the field 0.
      m.haveTotal = true;
    } else if (key == "MemFree") {
      into = &m.free;
    } else if (key == "MemAvailable") {
      into = &m.available;
      m.haveAvailable = true;
    } else if (key == "Buffers") {
      into = &m.buffers;
    } else if (key == "Cached") {
      into = &m.cached;
    } else if (key == "SReclaimable") {
      into = &m.sreclaimable;
    } else if (key == "SwapTotal") {
      into = &m.swapTotal;
    } else if (key == "SwapFree") {
      into = &m.swapFree;
    } else {
      return;
    }
    std::string_view rest = base::trim(line.substr(colon + 1));
    size_t blank = rest.find_first_of(" \t");
    // Example: "MemTotal:  16318484 kB" gives number "16318484" and unit "kB", stored as
    // 16710127616 bytes; a value without a unit is stored unscaled.
    std::string_view number = rest.substr(0, blank);
    std::string_view unit =
        blank == std::string_view::npos ? std::string_view() : base::trim(rest.substr(blank));
    uint64_t v = atou(number);
    *into = unit == "kB" ? v * 1024 : v;
  });
  return m;
}

std::optional<double> usedMemPercent(const MemInfo& m) {
  if (!m.haveTotal || m.total == 0) return std::nullopt;
  // Computed in double so the subtraction cannot wrap around as the unsigned fields would.
  double used = static_cast<double>(m.total) - static_cast<double>(m.free) -
                static_cast<double>(m.buffers) - static_cast<double>(m.cached) -
                static_cast<double>(m.sreclaimable);
  return used / static_cast<double>(m.total) * 100.0;
}

LoadAvg parseLoadavg(std::string_view text) {
  LoadAvg l;
  std::vector<std::string_view> f;
  base::fieldsOf(text, f);
  // Example: "0.52 0.58 0.59 2/1234 56789" gives loads 0.52, 0.58 and 0.59, running 2 and total
  // 1234; the fifth field is not read.
  if (f.size() >= 3) {
    l.load1 = atof(f[0]);
    l.load5 = atof(f[1]);
    l.load15 = atof(f[2]);
  }
  if (f.size() >= 4) {
    size_t slash = f[3].find('/');
    // Without a slash in the fourth field both counts stay 0.
    if (slash != std::string_view::npos) {
      l.running = static_cast<int64_t>(atou(f[3].substr(0, slash)));
      l.total = static_cast<int64_t>(atou(f[3].substr(slash + 1)));
    }
  }
  return l;
}

std::optional<PidStat> parsePidStat(std::string_view text) {
  auto rest = afterName(text);
  if (!rest) return std::nullopt;
  std::string_view s = *rest;
  PidStat p;
  // The state letter is taken directly, then skipField consumes it, so the next number read is the
  // parent pid in field 4.
  size_t letter = s.find_first_not_of(' ');
  if (letter == std::string_view::npos) return std::nullopt;
  p.state = s[letter];
  // Field 3 is the state, field 4 the parent; fields 5..13 are not needed.
  if (!skipField(s)) return std::nullopt;
  uint64_t v = 0;
  if (!nextUint(s, v)) return std::nullopt;
  // Clamped so an out-of-range value cannot turn negative in the cast.
  p.ppid = static_cast<int64_t>(std::min<uint64_t>(v, INT64_MAX));
  for (int field = 5; field <= 13; ++field)
    if (!skipField(s)) return std::nullopt;
  // Fields 14 and 15 are utime and stime.
  if (!nextUint(s, p.utime) || !nextUint(s, p.stime)) return std::nullopt;
  // Fields 16 to 21 are read as numbers and discarded: a non-numeric one ends the parse with
  // nothing, a negative one is consumed as 0.
  for (int field = 16; field <= 21; ++field)
    if (!nextUint(s, v)) return std::nullopt;
  // Field 22 is the start time, 23 vsize and 24 the rss in pages.
  if (!nextUint(s, p.startTime)) return std::nullopt;
  if (!nextUint(s, v)) return std::nullopt;  // vsize
  if (!nextUint(s, p.rssPages)) return std::nullopt;
  return p;
}

std::optional<char> parsePidState(std::string_view text) {
  auto rest = afterName(text);
  // At least two characters must follow the ')': the separating blank and the letter.
  if (!rest || rest->size() < 2) return std::nullopt;
  std::string_view s = base::trim(*rest);
  if (s.empty()) return std::nullopt;  // only blanks after the name
  return s.front();
}

std::vector<Mount> parseMounts(std::string_view text) {
  std::vector<Mount> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    // Device, mount point and type are kept; the option and dump fields that follow are ignored.
    if (f.size() < 3) return;
    out.push_back(Mount{unescapeMountField(f[0]), unescapeMountField(f[1]), std::string(f[2])});
  });
  return out;
}

std::string unescapeMountField(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Example: "\040" decodes to (0 << 6) | (4 << 3) | 0 = 32, a blank, so "/mnt/my\040disk"
    // becomes "/mnt/my disk"; a backslash without three octal digits behind it is copied as it is.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      // Skips the three digits; the loop's ++i then moves past the last one.
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

std::set<std::string, std::less<>> parseDeviceTypes(std::string_view text) {
  std::set<std::string, std::less<>> out;
  std::vector<std::string_view> f;
  base::eachLine(text, [&](std::string_view line) {
    base::fieldsOf(line, f);
    // A nodev line has two fields, "nodev" and the name, while a device type has only its name, so
    // the one-field lines are the device-backed types.
    if (f.size() == 1) out.emplace(f[0]);
  });
  return out;
}

std::string_view kernelFsType(std::string_view fstype) {
  // Without a dot find gives npos and the whole type is returned: "ext4" stays "ext4".
  return fstype.substr(0, fstype.find('.'));
}

bool skippedFsType(std::string_view fstype) {
  // std::less<> lets count look up the string_view without building a std::string. Types are
  // matched whole, so "fuse.gvfsd-fuse" is listed by its full name.
  static const std::set<std::string, std::less<>> kSkipped = {
      "proc",     "sysfs",     "cgroup",  "cgroup2",         "devtmpfs", "devpts",
      "mqueue",   "debugfs",   "tracefs", "securityfs",      "pstore",   "bpf",
      "configfs", "hugetlbfs", "autofs",  "binfmt_misc",     "fusectl",  "rpc_pipefs",
      "nsfs",     "tmpfs",     "ramfs",   "fuse.gvfsd-fuse", "overlay",  "squashfs",
      "iso9660",  "erofs",     "cramfs"};
  return kSkipped.count(fstype) != 0;
}

}  // namespace vesk::procfs
