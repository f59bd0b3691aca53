#include "procfs/smaps.h"

#include <optional>

#include "base/strings.h"
#include "procfs/parse.h"
#include "procfs/read.h"

namespace vesk::procfs {

namespace {

// An address of up to 16 hexadecimal digits ("ffffffffff600000" is [vsyscall]).
std::optional<uint64_t> address(std::string_view s) {
  if (s.empty() || s.size() > 16) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v << 4 | static_cast<uint64_t>(d);
  }
  return v;
}

// "55d0c0a00000-55d0c0a21000 rw-p 00000000 00:00 0   [heap]": true for a mapping's
// first line, its fields filled.
bool parseHeader(std::string_view line, SmapsMapping* m) {
  const size_t dash = line.find('-');
  const size_t sp = line.find(' ');
  if (dash == std::string_view::npos || sp == std::string_view::npos || dash > sp) return false;
  std::optional<uint64_t> start = address(line.substr(0, dash));
  std::optional<uint64_t> end = address(line.substr(dash + 1, sp - dash - 1));
  if (!start || !end) return false;
  // perms, offset, device, inode, then the name (which may hold spaces).
  std::string_view rest = line.substr(sp + 1);
  std::string_view fields[4];
  for (std::string_view& f : fields) {
    rest = base::trim(rest);
    const size_t cut = rest.find(' ');
    f = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  }
  if (fields[0].size() != 4 || fields[2].find(':') == std::string_view::npos) return false;
  m->start = *start;
  m->end = *end;
  m->perms = std::string(fields[0]);
  m->inode = atou(fields[3]);
  m->name = std::string(base::trim(rest));
  return true;
}

// "Rss:  8 kB" -> key "Rss", value 8; false for other lines.
bool parseField(std::string_view line, std::string_view* key, uint64_t* kb) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view value = base::trim(line.substr(colon + 1));
  if (!value.ends_with(" kB")) return false;
  *key = line.substr(0, colon);
  *kb = atou(value.substr(0, value.size() - 3));
  return true;
}

// smaps of a process with the most mappings the kernel allows runs to tens of MB; past
// the cap the rest is left out.
constexpr size_t kMaxSmapsBytes = 64u << 20;

}  // namespace

std::vector<SmapsMapping> parseSmaps(std::string_view text) {
  std::vector<SmapsMapping> out;
  base::eachLine(text, [&](std::string_view line) {
    std::string_view key;
    uint64_t kb = 0;
    if (parseField(line, &key, &kb)) {
      if (out.empty()) return;
      SmapsMapping& m = out.back();
      if (key == "Size") m.sizeKB = kb;
      if (key == "Rss") m.rssKB = kb;
      if (key == "Pss") m.pssKB = kb;
      if (key == "Anonymous") m.anonymousKB = kb;
      if (key == "Swap") m.swapKB = kb;
      return;
    }
    SmapsMapping m;
    if (out.size() < kMaxSmapsMappings && parseHeader(line, &m)) out.push_back(std::move(m));
  });
  return out;
}

std::map<std::string, uint64_t> parseSmapsRollup(std::string_view text) {
  std::map<std::string, uint64_t> out;
  base::eachLine(text, [&](std::string_view line) {
    std::string_view key;
    uint64_t kb = 0;
    if (out.size() < 64 && parseField(line, &key, &kb)) out[std::string(key)] = kb;
  });
  return out;
}

std::vector<SmapsMapping> readSmaps(int64_t pid, const std::string& procRoot) {
  std::optional<std::string> text = readText(pidPath(procRoot, pid, "smaps"), kMaxSmapsBytes);
  return text ? parseSmaps(*text) : std::vector<SmapsMapping>{};
}

std::map<std::string, uint64_t> readSmapsRollup(int64_t pid, const std::string& procRoot) {
  std::optional<std::string> text = readText(pidPath(procRoot, pid, "smaps_rollup"));
  return text ? parseSmapsRollup(*text) : std::map<std::string, uint64_t>{};
}

}  // namespace vesk::procfs
