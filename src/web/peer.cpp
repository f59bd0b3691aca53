/*
 * Turns a connected socket into a peer key. Remote IPv4 peers are keyed by address and remote IPv6
 * peers by their first 64 bits. Loopback peers are keyed by the user owning the client-side
 * socket, which a sock_diag netlink query asks of the kernel. endpointOf first brings both address
 * families into one 16-byte IPv4-mapped form, and the remaining helpers test that form.
 */
#include "web/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <optional>

namespace vesk::web {

namespace {

// An address in IPv6 form (IPv4 mapped), with its port.
struct Endpoint {
  unsigned char addr[16] = {};
  uint16_t port = 0;  // network order
};

// IPv4 becomes ::ffff:a.b.c.d: bytes 10 and 11 are set and the address is copied into bytes 12 to
// 15. Bytes 0 to 9 are zero only because Endpoint starts zeroed, so out must be fresh. Other
// families return false.
bool endpointOf(const sockaddr_storage& sa, Endpoint& out) {
  if (sa.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
    out.addr[10] = out.addr[11] = 0xff;
    std::memcpy(out.addr + 12, &v4.sin_addr, 4);
    out.port = v4.sin_port;
    return true;
  }
  if (sa.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
    std::memcpy(out.addr, &v6.sin6_addr, 16);
    out.port = v6.sin6_port;
    return true;
  }
  return false;
}

bool isMappedV4(const unsigned char* a) {
  static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(a, prefix, 12) == 0;
}

bool isLoopback(const unsigned char* a) {
  static const unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return (isMappedV4(a) && a[12] == 127) || std::memcmp(a, one, 16) == 0;
}

// The owner of the client's socket of a loopback connection, asked of the kernel
// (sock_diag) by the connection's four-tuple as the client sees it.
std::optional<uid_t> loopbackPeerUid(int family, const Endpoint& peer, const Endpoint& local) {
  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return std::nullopt;
  // The 200 ms receive timeout bounds the wait for the kernel's reply. recv then fails and the
  // function returns nullopt.
  timeval tv{0, 200000};
  ::setsockopt(nl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST;
  req.r.sdiag_family = uint8_t(family);
  req.r.sdiag_protocol = IPPROTO_TCP;
  // Every TCP state is matched. The socket sought is the client's, so its source is the peer
  // endpoint and its destination is ours.
  req.r.idiag_states = ~0u;
  req.r.id.idiag_sport = peer.port;
  req.r.id.idiag_dport = local.port;
  req.r.id.idiag_cookie[0] = req.r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (family == AF_INET) {
    std::memcpy(req.r.id.idiag_src, peer.addr + 12, 4);
    std::memcpy(req.r.id.idiag_dst, local.addr + 12, 4);
  } else {
    std::memcpy(req.r.id.idiag_src, peer.addr, 16);
    std::memcpy(req.r.id.idiag_dst, local.addr, 16);
  }
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  std::optional<uid_t> uid;
  if (::sendto(nl, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof req)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl, buf, sizeof buf, 0);
    auto* h = reinterpret_cast<nlmsghdr*>(buf);
    // Only the first message is read. A uid is taken only from a sock_diag reply long enough for
    // an inet_diag_msg, so an error reply or a short one yields nullopt.
    if (n > 0 && NLMSG_OK(h, size_t(n)) && h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
      uid = static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
  }
  ::close(nl);
  return uid;
}

}  // namespace

std::string peerKey(int connectedFd) {
  sockaddr_storage peerSa{}, localSa{};
  socklen_t pl = sizeof peerSa, ll = sizeof localSa;
  Endpoint peer, local;
  if (::getpeername(connectedFd, reinterpret_cast<sockaddr*>(&peerSa), &pl) != 0 ||
      !endpointOf(peerSa, peer))
    return "unknown";
  if (isLoopback(peer.addr)) {
    if (::getsockname(connectedFd, reinterpret_cast<sockaddr*>(&localSa), &ll) == 0 &&
        endpointOf(localSa, local)) {
      // A mapped address on our side is an IPv4 client, or an IPv6 one that
      // connected to a mapped address itself.
      std::optional<uid_t> uid;
      // The IPv4 table can only hold a mapped peer. When that query finds nothing, the IPv6 table
      // is asked with the full 16-byte addresses.
      if (isMappedV4(peer.addr)) uid = loopbackPeerUid(AF_INET, peer, local);
      if (!uid) uid = loopbackPeerUid(AF_INET6, peer, local);
      if (uid) return "loopback uid " + std::to_string(*uid);
    }
    return "loopback";
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (isMappedV4(peer.addr)) {
    ::inet_ntop(AF_INET, peer.addr + 12, text, sizeof text);
    return text;
  }
  // Keeps the first 8 bytes and zeroes the rest, so 2001:db8:1:2:aa::1 becomes
  // '2001:db8:1:2::/64'.
  unsigned char prefix[16] = {};
  std::memcpy(prefix, peer.addr, 8);
  ::inet_ntop(AF_INET6, prefix, text, sizeof text);
  return std::string(text) + "/64";
}

}  // namespace vesk::web
