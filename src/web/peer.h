#pragma once

// Who is at the other end of a console connection, as the connection limits and
// the login throttle count them.

#include <string>

namespace vesk::web {

// The peer of a connected socket as one key:
//   "203.0.113.7"            an IPv4 peer (also written as ::ffff:203.0.113.7);
//   "2001:db8:1:2::/64"      an IPv6 peer, by its /64 (one host holds all of it);
//   "loopback uid 1000"      any loopback address (127.0.0.0/8, ::1,
//                            ::ffff:127.0.0.0/104) by the local user whose socket it
//                            is: a user may bind any of 16 million loopback
//                            addresses, but not another user's sockets;
//   "loopback"               loopback when the kernel does not name the user.
// "unknown" when the socket has no peer address.
std::string peerKey(int connectedFd);

}  // namespace vesk::web
