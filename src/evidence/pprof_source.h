#pragma once

// Whether a pprof base URL leads to the suspect process itself. A target table key
// matches any process whose command line holds it, including a process of any user
// who chose that command line; its profiles are fetched only when that very process
// listens on the URL's port at a local address, so that a matching process cannot
// point the daemon at another service. Reads <procRoot>/<pid>/fd and
// <procRoot>/net/tcp{,6}; reentrant, any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "evidence/paths.h"

namespace vesk::evidence {

// A TCP address: family AF_INET or AF_INET6, the address bytes in network order
// (4 or 16 of them used) and the port.
struct SocketAddress {
  int family = 0;
  unsigned char addr[16] = {};
  int port = 0;
};

// The local address field of a /proc/net/tcp (8 hex digits) or tcp6 (32 hex
// digits) line, "0100007F:1F90"; nothing when it has neither shape.
std::optional<SocketAddress> parseProcSocketAddress(std::string_view field);

// The listening TCP sockets of the process: the socket inodes of <pid>/fd matched
// with the LISTEN lines of net/tcp and net/tcp6 (the daemon's own network
// namespace: a process in another one has no socket the daemon could reach).
std::vector<SocketAddress> listeningSockets(int64_t pid, const std::string& procRoot = kProcRoot);

// Where to connect for baseURL: the URL's host and port, and the address literal
// that was checked (the host itself, or 127.0.0.1 or ::1 for "localhost").
struct PprofEndpoint {
  std::string host;
  int port = 0;
  std::string address;
  // "host:port:address", which pins the connection to the checked address; "" when
  // the host is that address already.
  std::string pin() const;
};
// The endpoint when the URL is http or https with an IP address or "localhost" as
// its host, that address is this host's own (loopback or an interface address),
// and the process listens on the port there (or on the wildcard address of the
// family, or on the IPv6 wildcard for an IPv4 address); otherwise why not.
Result<PprofEndpoint> pprofEndpoint(int64_t pid, const std::string& baseURL,
                                    const std::string& procRoot = kProcRoot);

}  // namespace vesk::evidence
