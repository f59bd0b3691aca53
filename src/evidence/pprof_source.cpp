#include "evidence/pprof_source.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <cstring>
#include <optional>
#include <set>

#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"
#include "procfs/parse.h"
#include "procfs/read.h"

namespace vesk::evidence {

namespace {

// The state field of a /proc/net/tcp row, compared as the text the kernel prints; listeningSockets
// keeps only rows in this state.
constexpr std::string_view kListen = "0A";

// Compares as many bytes as a's family uses (4 or 16), so a and b of different families never
// match.
bool sameAddress(const SocketAddress& a, const SocketAddress& b) {
  const size_t n = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && std::memcmp(a.addr, b.addr, n) == 0;
}

bool isWildcard(const SocketAddress& a) {
  static const unsigned char zero[16] = {};
  return std::memcmp(a.addr, zero, a.family == AF_INET ? 4 : 16) == 0;
}

// ::ffff:a.b.c.d as the IPv4 address a.b.c.d; a itself otherwise.
SocketAddress unmapped(const SocketAddress& a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (a.family != AF_INET6 || std::memcmp(a.addr, prefix, 12) != 0) return a;
  SocketAddress v4;
  v4.family = AF_INET;
  std::memcpy(v4.addr, a.addr + 12, 4);
  v4.port = a.port;
  return v4;
}

bool isLoopback(const SocketAddress& a) {
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Any 127.x.x.x counts for IPv4; for IPv6 only ::1 does.
  if (a.family == AF_INET) return a.addr[0] == 127;
  return std::memcmp(a.addr, one, 16) == 0;
}

// An address of one of this host's interfaces.
bool isInterfaceAddress(const SocketAddress& a) {
  struct ifaddrs* list = nullptr;
  // When the interface list cannot be read, no address counts as the host's own, so a non-loopback
  // candidate is refused.
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // Stops at the first interface whose address equals a; entries without an address or of the
  // other family are skipped.
  for (struct ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != a.family) continue;
    SocketAddress own;
    own.family = a.family;
    if (a.family == AF_INET)
      std::memcpy(own.addr, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
    else
      std::memcpy(own.addr, &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
    found = sameAddress(own, a);
  }
  ::freeifaddrs(list);
  return found;
}

// Whether a connection to target reaches the listener.
bool serves(const SocketAddress& listener, const SocketAddress& target) {
  if (listener.port != target.port) return false;
  const SocketAddress l = unmapped(listener);
  if (l.family == target.family) return isWildcard(l) || sameAddress(l, target);
  // A dual-stack IPv6 socket on the wildcard address takes IPv4 connections too.
  return l.family == AF_INET6 && target.family == AF_INET && isWildcard(l);
}

struct ParsedURL {
  std::string host;  // without brackets
  int port = 0;
};

Result<ParsedURL> parseURL(const std::string& url) {
  using R = Result<ParsedURL>;
  // The lowered copy is used only to recognise the scheme; host and port are cut from the original
  // text, so the host keeps its case.
  std::string lower = base::toLower(url);
  int defaultPort = 0;
  size_t start = 0;
  if (lower.rfind("http://", 0) == 0) {
    defaultPort = 80;
    start = 7;
  } else if (lower.rfind("https://", 0) == 0) {
    defaultPort = 443;
    start = 8;
  } else {
    return R::Fail("only http and https URLs are fetched");
  }
  std::string_view rest = std::string_view(url).substr(start);
  // The authority ends at the first '/', '?' or '#'; a URL without any of them keeps everything
  // after the scheme.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos)
    return R::Fail("a URL with user information is not fetched");
  ParsedURL out;
  std::string_view portText;
  // A bracketed IPv6 host may be followed only by nothing or by ":port"; "[::1]x" is refused.
  if (!authority.empty() && authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return R::Fail("malformed host in URL");
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return R::Fail("malformed host in URL");
    if (!after.empty()) portText = after.substr(1);
  } else {
    size_t colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
  }
  out.port = defaultPort;
  if (!portText.empty()) {
    int64_t p = 0;
    if (!base::parseInt(portText, p) || p < 1 || p > 65535) return R::Fail("malformed port in URL");
    out.port = static_cast<int>(p);
  }
  if (out.host.empty()) return R::Fail("no host in URL");
  return out;
}

// Tries IPv4 before IPv6; a host name parses as neither and gives nothing, so names are never
// looked up here.
std::optional<SocketAddress> literal(const std::string& host, int port) {
  SocketAddress a;
  a.port = port;
  if (::inet_pton(AF_INET, host.c_str(), a.addr) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, host.c_str(), a.addr) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// The canonical text of the address; pprofEndpoint uses it both in error messages and as the
// address that the connection is pinned to.
std::string addressText(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(a.family, a.addr, buf, sizeof buf);
  return buf;
}

}  // namespace

// The port is the hex text after the first colon and must not exceed 65535; the address part must
// be exactly 8 or 32 hex digits.
std::optional<SocketAddress> parseProcSocketAddress(std::string_view field) {
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon);
  std::optional<int64_t> port = procfs::parseHex(field.substr(colon + 1));
  if (!port || *port > 65535 || (hex.size() != 8 && hex.size() != 32)) return std::nullopt;
  SocketAddress a;
  a.family = hex.size() == 8 ? AF_INET : AF_INET6;
  a.port = static_cast<int>(*port);
  // The kernel prints each 32-bit word of the address as a number in the host's
  // byte order: storing the number back gives the address bytes.
  for (size_t w = 0; w * 8 < hex.size(); ++w) {
    std::optional<int64_t> v = procfs::parseHex(hex.substr(w * 8, 8));
    if (!v) return std::nullopt;
    uint32_t word = static_cast<uint32_t>(*v);
    std::memcpy(a.addr + w * 4, &word, 4);
  }
  return a;
}

std::vector<SocketAddress> listeningSockets(int64_t pid, const std::string& procRoot) {
  // The fd links "socket:[12345]" contribute the inode text "12345" (substr from index 8 of length
  // size minus 9); all other fd targets are ignored.
  std::set<std::string, std::less<>> inodes;
  const std::string fdDir = procfs::pidPath(procRoot, pid, "fd");
  if (auto names = base::listDir(fdDir)) {
    for (const std::string& name : *names) {
      std::string target = procfs::readlink(fdDir + "/" + name);
      if (target.rfind("socket:[", 0) == 0 && target.back() == ']')
        inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::vector<SocketAddress> out;
  // A process with no sockets skips reading the TCP tables.
  if (inodes.empty()) return out;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::optional<std::string> text = procfs::readText(procRoot + table);
    if (!text) continue;
    procfs::eachTCPSocket(*text, [&](const procfs::TCPSocket& s) {
      // Rows with an empty inode never match, even if an empty inode text were collected.
      if (s.state != kListen || s.inode.empty() || !inodes.count(s.inode)) return;
      if (auto a = parseProcSocketAddress(s.local)) out.push_back(*a);
    });
  }
  return out;
}

std::string PprofEndpoint::pin() const {
  // Pinning makes curl connect to the checked address instead of resolving the host again: host
  // "localhost", port 6060 and address "::1" give "localhost:6060:[::1]".
  if (host == address) return "";  // an address literal is not looked up
  const bool v6 = address.find(':') != std::string::npos;
  return host + ":" + base::itoa(port) + ":" + (v6 ? "[" + address + "]" : address);
}

Result<PprofEndpoint> pprofEndpoint(int64_t pid, const std::string& baseURL,
                                    const std::string& procRoot) {
  using R = Result<PprofEndpoint>;
  Result<ParsedURL> url = parseURL(baseURL);
  if (!url) return R::Fail(url.error());
  std::vector<SocketAddress> candidates;
  if (base::toLower(url->host) == "localhost") {
    candidates = {*literal("127.0.0.1", url->port), *literal("::1", url->port)};
  } else if (auto a = literal(url->host, url->port)) {
    candidates = {*a};
  } else {
    return R::Fail("host " + base::quote(url->host) +
                   " is not an IP address or localhost: only a process of this host is "
                   "profiled");
  }
  // The listeners are read once and reused for every candidate.
  const std::vector<SocketAddress> listening = listeningSockets(pid, procRoot);
  for (const SocketAddress& c : candidates) {
    // A candidate that is neither loopback nor an interface address fails the whole call at once,
    // without trying the remaining candidates.
    if (!isLoopback(c) && !isInterfaceAddress(c)) {
      return R::Fail(base::sprintf("%s is not an address of this host", addressText(c)));
    }
    for (const SocketAddress& l : listening) {
      if (serves(l, c)) return PprofEndpoint{url->host, url->port, addressText(c)};
    }
  }
  return R::Fail(base::sprintf("process %d does not listen on port %d of %s", pid,
                               static_cast<int64_t>(url->port), url->host));
}

}  // namespace vesk::evidence
