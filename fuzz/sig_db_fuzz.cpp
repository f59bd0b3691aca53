// Signature lines and byte-pattern matching.
//
// Byte 0 picks the mode: 0 a hash line, 1 an .ndb line and its hex signature,
// 2 a hex signature, "\n", then data for the matcher (checked against a naive
// one), 3 data scanned by a database loaded from files once per process.
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/strings.h"
#include "fuzz_support.h"
#include "threat/sig_db.h"

namespace {

using vesk::fuzz::check;
using vesk::threat::Segment;

bool sameSegs(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].b != b[i].b || a[i].mask != b[i].mask) return false;
  return true;
}

void checkSegs(const std::vector<Segment>& segs) {
  check(!segs.empty());
  for (const auto& s : segs) {
    check(!s.b.empty() && s.b.size() == s.mask.size());
    // Wildcard positions must hold a zero byte, so comparing b alone also compares the wildcards.
    for (size_t i = 0; i < s.b.size(); ++i) check(!s.mask[i] || s.b[i] == 0);
  }
}

// The hex text of the segments; it must read back as the same segments.
std::string render(const std::vector<Segment>& segs) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (size_t k = 0; k < segs.size(); ++k) {
    if (k) out += '*';
    for (size_t i = 0; i < segs[k].b.size(); ++i) {
      if (segs[k].mask[i]) {
        out += "??";
      } else {
        out += digits[segs[k].b[i] >> 4];
        out += digits[segs[k].b[i] & 15];
      }
    }
  }
  return out;
}

size_t naiveIndex(std::string_view data, size_t from, const Segment& seg) {
  size_t n = seg.b.size();
  // Tries every start from `from` on. If fewer than n bytes remain, the loop never runs and npos
  // is returned.
  for (size_t pos = from; pos + n <= data.size(); ++pos) {
    bool ok = true;
    for (size_t i = 0; i < n && ok; ++i)
      ok = seg.mask[i] || static_cast<uint8_t>(data[pos + i]) == seg.b[i];
    if (ok) return pos;
  }
  return std::string_view::npos;
}

// Each segment is searched after the end of the previous match, so segments must appear in order
// without overlap. Taking the leftmost match is enough, since a later start only leaves less room.
bool naiveMatch(std::string_view data, const std::vector<Segment>& segs) {
  size_t pos = 0;
  for (const auto& seg : segs) {
    size_t at = naiveIndex(data, pos, seg);
    if (at == std::string_view::npos) return false;
    pos = at + seg.b.size();
  }
  return true;
}

void hashLine(std::string_view line) {
  auto h = vesk::threat::parseHashLine(line);
  if (!h) return;
  check(h->hash.size() == 32 || h->hash.size() == 64);
  for (char c : h->hash) check((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  check(!h->name.empty());
  // Written back in the colon form it reads the same.
  bool defaultName = h->name == "malware:" + h->hash.substr(0, 12);
  // For example, "<hash>:1234" with ":Name" appended when the name is not the default.
  std::string again = h->hash + ":" + std::to_string(h->size);
  if (!defaultName) {
    if (h->name.find(':') != std::string::npos) return;
    again += ":" + h->name;
  }
  auto back = vesk::threat::parseHashLine(again);
  check(back && back->hash == h->hash && back->size == h->size && back->name == h->name);
}

void hexSig(std::string_view hex) {
  auto segs = vesk::threat::parseHexToSegments(hex);
  if (!segs) return;
  checkSegs(*segs);
  auto back = vesk::threat::parseHexToSegments(render(*segs));
  check(back && sameSegs(*back, *segs));
}

void ndbLine(std::string_view line) {
  auto p = vesk::threat::parseNdbLine(line);
  // The hex parser also sees the whole line, names and colons included, whether or not it decodes
  // as an .ndb line.
  hexSig(line);
  if (!p) return;
  check(!p->name.empty());
  checkSegs(p->segs);
}

void matcher(std::string_view in) {
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return;
  auto segs = vesk::threat::parseHexToSegments(in.substr(0, nl));
  if (!segs) return;
  std::string_view data = in.substr(nl + 1);
  check(vesk::threat::matchPattern(data, *segs) == naiveMatch(data, *segs));
  // from runs from 0 to size+1, past the end, so indexSegment must answer npos there just as the
  // naive search does.
  size_t from = data.empty() ? 0 : static_cast<uint8_t>(data[0]) % (data.size() + 2);
  check(vesk::threat::indexSegment(data, from, segs->front()) ==
        naiveIndex(data, from, segs->front()));
}

// A database of every kind of line, loaded once.
struct Loaded {
  std::vector<vesk::threat::Pattern> patterns;
  std::unique_ptr<vesk::threat::SigDB> db;
};

const char* const kNdb =
    "Miner.Stratum:0:*:7374726174756d2b7463703a2f2f\n"
    "Gap.Test:0:*:4d5a??00*50450000\n"
    "Wild.Only:0:*:de??????ad\n"
    "# comment\n"
    "Shell.Drop:0:*:2f62696e2f7368*2d63*6375726c\n";

const Loaded& loaded() {
  static const Loaded l = [] {
    Loaded l;
    std::string md5 = vesk::base::md5Hex("md5 sample\n");
    std::string sha = vesk::base::sha256Hex("sha256 sample\n");
    std::string sized = vesk::base::md5Hex("sized");
    // Test.Sized is listed with size 99 although "sized" is five bytes long; scan never expects it
    // to be found.
    vesk::fuzz::scratchFile("db/main.hdb", md5 + ":0:Test.MD5\n" + sized + ":99:Test.Sized\n");
    vesk::fuzz::scratchFile("db/main.hsb", sha + ":14:Test.SHA256\n");
    vesk::fuzz::scratchFile("db/main.ndb", kNdb);
    l.db =
        std::make_unique<vesk::threat::SigDB>(vesk::base::joinPath(vesk::fuzz::scratchDir(), "db"));
    // Every later scan check depends on the database, so a failed load stops the process.
    if (!l.db->Load().ok()) __builtin_trap();
    // The kept patterns stay in file order. That order decides which name scan expects when
    // several match.
    for (const auto& line : vesk::base::split(kNdb, "\n"))
      if (auto p = vesk::threat::parseNdbLine(line);
          p && vesk::threat::longestFixedRun(p->segs) >= vesk::threat::kMinAnchorBytes)
        l.patterns.push_back(*p);  // the others are refused at load
    return l;
  }();
  return l;
}

void scan(std::string_view data) {
  const Loaded& l = loaded();
  auto m = l.db->ScanBytes(data);
  std::string md5 = vesk::base::md5Hex(data), sha = vesk::base::sha256Hex(data);
  // An MD5 hit is expected before a SHA-256 hit, and either before any pattern.
  if (md5 == vesk::base::md5Hex("md5 sample\n")) {
    check(m.found && m.kind == "md5" && m.name == "Test.MD5");
    return;
  }
  if (sha == vesk::base::sha256Hex("sha256 sample\n")) {
    check(m.found && m.kind == "sha256" && m.name == "Test.SHA256");
    return;
  }
  // The first pattern in file order that the naive matcher finds must be the one reported.
  for (const auto& p : l.patterns) {
    if (naiveMatch(data, p.segs)) {
      check(m.found && m.kind == "pattern" && m.name == p.name);
      return;
    }
  }
  // With no hash or pattern hit, the result must be empty in every field.
  check(!m.found && m.kind.empty() && m.name.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in = vesk::fuzz::asText(data + 1, size - 1);
  // Each value 0..3 of byte 0 selects one mode; the remaining bytes are the input.
  switch (data[0] % 4) {
    case 0:
      hashLine(in);
      break;
    case 1:
      ndbLine(in);
      break;
    case 2:
      matcher(in);
      break;
    default:
      scan(in);
      break;
  }
  return 0;
}
