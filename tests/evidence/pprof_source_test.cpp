/*
 * Tests the checks made before a pprof endpoint is fetched. parseProcSocketAddress reads the hex
 * address:port fields of /proc/net/tcp and tcp6. pprofEndpoint accepts a URL only if its host is
 * an IP literal or localhost, that host is an address of this machine, and the given process
 * listens on that port there. The test process owns a loopback HTTP server and a dual-stack
 * wildcard listener. A sleep child is a process that listens nowhere.
 */
#include "evidence/pprof_source.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/loopback_http.h"
#include "support/proc_fixtures.h"

namespace vesk::evidence {
namespace {

// Prints the address with inet_ntop and the port in decimal, the form the table compares.
std::string text(const SocketAddress& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  ::inet_ntop(a.family, a.addr, buf, sizeof buf);
  return std::string(buf) + " " + std::to_string(a.port);
}

// The fields as a little-endian kernel prints them.
TEST(ProcSocketAddress, ReadsBothTablesAndRefusesOtherShapes) {
  struct {
    std::string field, want;
  } cases[] = {
      {"0100007F:1F90", "127.0.0.1 8080"},
      {"00000000:0050", "0.0.0.0 80"},
      {"00000000000000000000000001000000:0050", "::1 80"},
      {"0000000000000000FFFF00000100007F:1F90", "::ffff:127.0.0.1 8080"},
      {"00000000000000000000000000000000:FFFF", ":: 65535"},
      {"0100007F", ""},
      {"0100007:1F90", ""},
      {"0100007F:10000", ""},
      {"0100007G:1F90", ""},
  };
  for (const auto& c : cases) {
    std::optional<SocketAddress> a = parseProcSocketAddress(c.field);
    EXPECT_EQ(a ? text(*a) : "", c.want) << c.field;
  }
}

// A listening socket of this process on the IPv6 wildcard address (dual stack).
class WildcardListener {
 public:
  WildcardListener() {
    fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int off = 0;
    ::setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin6_port);
  }
  ~WildcardListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(PprofEndpoint, OnlyTheSuspectsOwnListenerOnALocalAddressIsFetched) {
  testing::LoopbackHTTP own([](const std::string&) { return testing::LoopbackHTTP::Reply{}; });
  WildcardListener wild;
  ASSERT_GT(wild.port(), 0);
  testing::Child other({"sleep", "60"});
  ASSERT_GT(other.pid(), 0);
  const int64_t me = ::getpid();
  const std::string p = std::to_string(own.port()), w = std::to_string(wild.port());
  struct {
    int64_t pid;
    std::string url;
    std::string address;  // "" when refused
    std::string error;
  } cases[] = {
      {me, "http://127.0.0.1:" + p + "/debug/pprof", "127.0.0.1", ""},
      {me, "HTTP://localhost:" + p, "127.0.0.1", ""},
      {me, "http://127.0.0.1:" + w, "127.0.0.1", ""},
      {me, "https://[::1]:" + w + "/x", "::1", ""},
      {me, "http://localhost:" + w, "127.0.0.1", ""},
      // The loopback server takes IPv4 only.
      {me, "http://[::1]:" + p, "",
       "process " + std::to_string(me) + " does not listen on port " + p + " of ::1"},
      {other.pid(), "http://127.0.0.1:" + p, "",
       "process " + std::to_string(other.pid()) + " does not listen on port " + p +
           " of 127.0.0.1"},
      {me, "http://vesk-test.invalid:" + p, "",
       "host \"vesk-test.invalid\" is not an IP address or localhost: only a process of this "
       "host is profiled"},
      {me, "http://192.0.2.7:" + w, "", "192.0.2.7 is not an address of this host"},
      {me, "http://user@127.0.0.1:" + p, "", "a URL with user information is not fetched"},
      {me, "ftp://127.0.0.1:" + p, "", "only http and https URLs are fetched"},
      {me, "http://127.0.0.1:99999", "", "malformed port in URL"},
      {me, "http://127.0.0.1", "",
       "process " + std::to_string(me) + " does not listen on port 80 of 127.0.0.1"},
      {me, "http://[::1", "", "malformed host in URL"},
      {me, "http:///debug", "", "no host in URL"},
  };
  // A refusal leaves the address empty and carries the exact message; an accepted URL carries the
  // address that was checked.
  for (const auto& c : cases) {
    Result<PprofEndpoint> e = pprofEndpoint(c.pid, c.url);
    EXPECT_EQ(e ? e->address : "", c.address) << c.url;
    EXPECT_EQ(e ? std::string() : e.error(), c.error) << c.url;
  }
  // Ownership is checked without fetching anything, so no request is expected to have reached the
  // loopback server.
  EXPECT_TRUE(own.targets().empty());

  // A name is pinned to the address that was checked; an address needs no pin.
  EXPECT_EQ(pprofEndpoint(me, "http://LocalHost:" + w)->pin(), "LocalHost:" + w + ":127.0.0.1");
  EXPECT_EQ(pprofEndpoint(me, "http://[::1]:" + w)->pin(), "");
}

}  // namespace
}  // namespace vesk::evidence
