#include "reporter/sysinfo.h"

#include <sys/statvfs.h>

#include <set>

#include "base/fs.h"
#include "base/round.h"
#include "base/strings.h"

namespace vesk::reporter {

namespace {

// Undoes the octal escapes of the mount table (\040 for a blank and the like).
std::string unescapeMount(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out +=
          static_cast<char>(((s[i + 1] - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace

std::array<double, 3> readLoadAvg(const std::string& procRoot) {
  std::array<double, 3> out{0, 0, 0};
  auto text = base::readFile(base::joinPath(procRoot, "loadavg"));
  if (!text) return out;
  auto f = base::splitFields(*text);
  if (f.size() < 3) return out;
  std::array<double, 3> v{};
  for (int i = 0; i < 3; ++i)
    if (!base::parseDouble(f[static_cast<size_t>(i)], v[static_cast<size_t>(i)])) return out;
  return v;
}

std::optional<double> readMemPercent(const std::string& procRoot) {
  auto text = base::readFile(base::joinPath(procRoot, "meminfo"));
  if (!text) return std::nullopt;
  double total = 0, freeKB = 0, buffers = 0, cached = 0, srecl = 0;
  bool haveTotal = false;
  for (const std::string& l : base::split(*text, "\n")) {
    auto f = base::splitFields(l);
    if (f.size() < 2) continue;
    double v = 0;
    if (!base::parseDouble(f[1], v)) continue;
    if (f[0] == "MemTotal:") {
      total = v;
      haveTotal = true;
    } else if (f[0] == "MemFree:") {
      freeKB = v;
    } else if (f[0] == "Buffers:") {
      buffers = v;
    } else if (f[0] == "Cached:") {
      cached = v;
    } else if (f[0] == "SReclaimable:") {
      srecl = v;
    }
  }
  if (!haveTotal || total <= 0) return std::nullopt;
  return (total - freeKB - buffers - cached - srecl) / total * 100;
}

std::vector<DiskUsage> readDiskUsages(const std::string& procRoot) {
  std::vector<DiskUsage> out;
  auto mounts = base::readFile(base::joinPath(procRoot, "mounts"));
  if (!mounts) return out;
  std::set<std::string> nodev;
  if (auto fs = base::readFile(base::joinPath(procRoot, "filesystems"))) {
    for (const std::string& l : base::split(*fs, "\n")) {
      auto f = base::splitFields(l);
      if (f.size() == 2 && f[0] == "nodev") nodev.insert(f[1]);
    }
  }
  for (const std::string& l : base::split(*mounts, "\n")) {
    auto f = base::splitFields(l);
    if (f.size() < 3) continue;
    const std::string& device = f[0];
    const std::string& type = f[2];
    if (device == "none" || nodev.count(type)) continue;
    std::string mount = unescapeMount(f[1]);
    struct statvfs st {};
    if (::statvfs(mount.c_str(), &st) != 0) continue;
    double frsize = static_cast<double>(st.f_frsize ? st.f_frsize : st.f_bsize);
    double used = (static_cast<double>(st.f_blocks) - static_cast<double>(st.f_bfree)) * frsize;
    double avail = static_cast<double>(st.f_bavail) * frsize;
    DiskUsage d;
    d.Mount = mount;
    d.Percent = used + avail > 0 ? used / (used + avail) * 100 : 0;
    d.FreeGB = base::round1(avail / 1073741824.0);
    out.push_back(d);
  }
  return out;
}

CpuMeter::CpuMeter(std::string procRoot) : procRoot_(std::move(procRoot)) { prev_ = read(); }

std::optional<CpuMeter::Times> CpuMeter::read() const {
  auto text = base::readFile(base::joinPath(procRoot_, "stat"));
  if (!text) return std::nullopt;
  std::string_view first(*text);
  first = first.substr(0, first.find('\n'));
  auto f = base::splitFields(first);
  if (f.size() < 5 || f[0] != "cpu") return std::nullopt;
  // user nice system idle iowait irq softirq steal
  Times t;
  for (size_t i = 1; i < f.size() && i <= 8; ++i) {
    int64_t v = 0;
    if (!base::parseInt(f[i], v) || v < 0) return std::nullopt;
    t.total += static_cast<uint64_t>(v);
    if (i != 4 && i != 5) t.busy += static_cast<uint64_t>(v);
  }
  return t;
}

std::optional<double> CpuMeter::Percent() {
  auto now = read();
  std::lock_guard lock(mu_);
  if (!now) return std::nullopt;
  std::optional<Times> prev = prev_;
  prev_ = now;
  if (!prev) return std::nullopt;
  if (now->total <= prev->total || now->busy < prev->busy) return 0.0;
  double busy = static_cast<double>(now->busy - prev->busy);
  double total = static_cast<double>(now->total - prev->total);
  double pct = busy / total * 100;
  return pct > 100 ? 100 : pct;
}

}  // namespace vesk::reporter
