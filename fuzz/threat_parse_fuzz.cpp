// The threat scanner's readers of outside text: clamscan output, /proc/net/tcp
// tables, and the scoring of file contents and process details.
//
// Byte 0 picks the mode: 0 clamscan output and 1 a socket table as they are;
// 2 and 3 build well-formed output around fuzzed paths and numbers and require
// them back; 4 scores a file (path, NUL, content) and a process (comm, NUL,
// cmdline, NUL, exe, NUL, cwd).
#include <string>

#include "base/strings.h"
#include "fuzz_support.h"
#include "threat/scanner.h"

namespace {

using vesk::fuzz::check;

// True when base::trim leaves the string unchanged, so the string has nothing at either end that
// trim would strip.
bool trimmed(const std::string& s) { return std::string(vesk::base::trim(s)) == s; }

// Arbitrary text goes to the parser as it is. Every (path, name) pair that comes back must be
// trimmed and hold no newline, whatever the input looked like.
void clamRaw(std::string_view in) {
  for (const auto& [path, name] : vesk::threat::parseClamAVOutput(in)) {
    check(trimmed(path) && trimmed(name));
    check(path.find('\n') == std::string::npos && name.find('\n') == std::string::npos);
  }
}

// Each input line becomes a path under /srv/. Lines alternate between FOUND and OK, starting with
// FOUND. n is incremented before the name is built, so the first line gets Test-1, the second is
// OK, and the third gets Test-3.
void clamBuilt(std::string_view in) {
  // A database line that reports OK comes first; the parser must not return it.
  std::string out = "/var/lib/clamav/daily.cvd: OK\n";
  std::vector<std::pair<std::string, std::string>> want;
  size_t n = 0;
  for (auto piece : vesk::fuzz::cut(in, "\n")) {
    std::string path = "/srv/" + std::string(vesk::base::trim(piece));
    // Drops any path that trim would still change, so each expected path is exactly the form a
    // trimming parser can give back.
    if (vesk::base::trim(path) != path) continue;
    if (n++ % 2 == 0) {
      std::string name = "Unix.Trojan.Test-" + std::to_string(n);
      out += path + ": " + name + " FOUND\n";
      want.emplace_back(path, name);
    } else {
      out += path + ": OK\n";
    }
  }
  // The summary block follows a blank line; none of its lines may turn into a result.
  out += "\n----------- SCAN SUMMARY -----------\nInfected files: " + std::to_string(want.size()) +
         "\nTime: 0.010 sec (0 m 0 s)\n";
  // Only the FOUND lines may come back, in input order, with names exactly as written.
  check(vesk::threat::parseClamAVOutput(out) == want);
}

void netRaw(std::string_view in) {
  for (const auto& c : vesk::threat::parseNetConnections(in)) {
    // Each row the parser accepts, from any text, needs a non-negative remote port, a state and an
    // inode.
    check(c.remPort >= 0 && !c.state.empty() && !c.inode.empty());
  }
}

// Every six input bytes build one table row, up to 64 rows; a tail shorter than six bytes is
// ignored.
void netBuilt(std::string_view in) {
  static const char digits[] = "0123456789ABCDEF";
  // Writes v as width upper-case hex digits, dropping higher bits: hex(0x1F90, 4) is "1F90" and
  // hex(0x12345, 4) is "2345".
  auto hex = [&](uint64_t v, int width) {
    std::string s(static_cast<size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
    return s;
  };
  std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
      "timeout inode\n";
  std::vector<vesk::threat::NetConn> want;
  for (size_t i = 0; i + 6 <= in.size() && want.size() < 64; i += 6) {
    auto u = [&](size_t k) { return static_cast<uint64_t>(static_cast<uint8_t>(in[i + k])); };
    // Bytes 0 and 1 form the remote port, big-endian: 0x1F, 0x90 give 8080, which is written as
    // "1F90".
    uint64_t port = u(0) << 8 | u(1);
    // The state falls in 01..0C: a byte of 0x85 (133) gives 133 % 12 + 1 = 2, written "02".
    std::string state = hex(u(2) % 12 + 1, 2);
    // Bytes 3 to 5 form a 24-bit inode, written in decimal.
    std::string inode = std::to_string(u(3) << 16 | u(4) << 8 | u(5));
    // The top bit of the same byte 2 picks the IPv6 address form, so state and address family vary
    // together.
    bool v6 = u(2) & 0x80;
    std::string local = v6 ? "00000000000000000000000001000000:1F90" : "0100007F:1F90";
    std::string remote = (v6 ? "0000000000000000FFFF00000A01A8C0:" : "0A01A8C0:") + hex(port, 4);
    text += "  " + std::to_string(want.size()) + ": " + local + " " + remote + " " + state +
            " 00000000:00000000 00:00000000 00000000  1000        0 " + inode +
            " 1 0000000000000000 20 4 30 10 -1\n";
    want.push_back({state, static_cast<int64_t>(port), inode});
  }
  auto got = vesk::threat::parseNetConnections(text);
  // The header line must yield no entry; the rows must come back in order, with matching state,
  // port and inode.
  check(got.size() == want.size());
  for (size_t i = 0; i < got.size(); ++i)
    check(got[i].state == want[i].state && got[i].remPort == want[i].remPort &&
          got[i].inode == want[i].inode);
}

void scores(std::string_view in) {
  // Splits at NUL bytes. resize(5) pads with empty parts when there are fewer and drops any past
  // the fifth.
  auto p = vesk::fuzz::cut(in, std::string_view("\0", 1));
  p.resize(5);
  auto checkScore = [](const vesk::threat::ScoreResult& r) {
    // A score is never negative and has reasons exactly when it is nonzero. Severity is "high"
    // from 5 up and "suspicious" below 5, zero included.
    check(r.score >= 0 && r.reasons.empty() == (r.score == 0));
    check(vesk::threat::severityFor(r.score) == (r.score >= 5 ? "high" : "suspicious"));
  };
  // Part 1 serves as the file content here and as comm below.
  checkScore(vesk::threat::scoreFileContent(std::string(p[0]), true, p[1]));
  checkScore(vesk::threat::scoreFileContent(std::string(p[0]), false, p[1]));
  // Built once for all runs: one extra name, with spaces and capitals, and one extra number.
  static const auto sig = vesk::threat::NewSignatures({" Custom-Miner "}, {2020});
  vesk::threat::ProcInfo info;
  info.pid = 42;
  info.comm = std::string(p[1]);
  info.cmdline = std::string(p[2]);
  info.exe = std::string(p[3]);
  info.cwd = std::string(p[4]);
  // An empty exe path is reported as unreadable.
  info.exeUnreadable = info.exe.empty();
  checkScore(vesk::threat::scoreProcess(info, sig));
  // A miner name matched anywhere in the raw input must occur in the lower-cased input.
  if (auto name = sig.matchMinerName(in)) {
    check(vesk::base::toLower(in).find(*name) != std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no mode byte.
  if (size == 0) return 0;
  std::string_view in = vesk::fuzz::asText(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0:
      clamRaw(in);
      break;
    case 1:
      netRaw(in);
      break;
    case 2:
      clamBuilt(in);
      break;
    case 3:
      netBuilt(in);
      break;
    default:
      scores(in);
      break;
  }
  return 0;
}
