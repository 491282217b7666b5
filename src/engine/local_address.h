#pragma once
// Which network addresses count as local: the ones a page named by outside
// input must never make the program connect to.

#include <sys/socket.h>

namespace quorvel::engine {

// True for an address that is not a public one: unspecified, loopback,
// private (RFC 1918, shared carrier space, IPv6 unique-local and
// site-local), link-local, multicast, broadcast or reserved; for an IPv6
// address that carries an IPv4 one (mapped, compatible, NAT64), the rule
// of that IPv4 address. Any family other than IPv4 and IPv6 counts as
// local.
bool is_local_address(const sockaddr* address);

// True for a loopback address (127.0.0.0/8, ::1, and 127.x mapped into
// IPv6).
bool is_loopback_address(const sockaddr* address);

}  // namespace quorvel::engine
