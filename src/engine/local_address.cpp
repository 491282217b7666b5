/*
 * Decides whether a socket address is local or loopback. ipv4_of is the shared first step of both
 * checks: an IPv4 address, or an IPv6 one that embeds IPv4, becomes a host-order value. That value
 * is tested against prefix blocks, and any other IPv6 address is tested on its raw bytes. An
 * embedded IPv4 address is therefore always judged by the IPv4 rules.
 */
#include "engine/local_address.h"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <optional>

namespace quorvel::engine {

namespace {

// The IPv4 address in host order, from an IPv4 address or from an IPv6 one
// that carries it; none for any other IPv6 address.
std::optional<std::uint32_t> ipv4_of(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Each branch copies into a local struct, so the storage behind `address` must hold a full
    // sockaddr_in here, or a full sockaddr_in6 below.
    std::memcpy(&in, address, sizeof in);
    return ntohl(in.sin_addr.s_addr);
  }
  if (address->sa_family != AF_INET6) return std::nullopt;
  sockaddr_in6 in6;
  std::memcpy(&in6, address, sizeof in6);
  const std::uint8_t* b = in6.sin6_addr.s6_addr;
  static constexpr std::uint8_t MAPPED[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t COMPATIBLE[12] = {};
  static constexpr std::uint8_t NAT64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  // Example: ::2 has an all-zero 12-byte prefix and b[15] of 2, so it counts as compatible and
  // yields 2. ::1 has b[15] of 1, so it goes on to the IPv6 rules.
  const bool carries = std::memcmp(b, MAPPED, 12) == 0 || std::memcmp(b, NAT64, 12) == 0 ||
                       // "::" and "::1" are IPv6's own, not compatible IPv4 ones
                       (std::memcmp(b, COMPATIBLE, 12) == 0 && ((b[12] | b[13] | b[14]) != 0 || b[15] > 1));
  if (!carries) return std::nullopt;
  return (std::uint32_t{b[12]} << 24) | (std::uint32_t{b[13]} << 16) | (std::uint32_t{b[14]} << 8) | b[15];
}

bool in_block(std::uint32_t a, std::uint32_t base, int bits) {
  // A zero-bit block matches every address, and the special case avoids an undefined shift by 32.
  // For bits 10 the mask is 0xFFC00000. `base` must be zero outside the mask, or it never matches.
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == base;
}

bool is_local_ipv4(std::uint32_t a) {
  struct Block {
    std::uint32_t base;
    int bits;
  };
  static constexpr Block LOCAL[] = {
      {0x00000000, 8},   // "this network", the unspecified address
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared carrier space
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast
  };
  for (const Block& block : LOCAL) {
    if (in_block(a, block.base, block.bits)) return true;
  }
  return false;
}

bool is_local_ipv6(const std::uint8_t* b) {
  static constexpr std::uint8_t UNSPECIFIED[16] = {};
  static constexpr std::uint8_t LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, UNSPECIFIED, 16) == 0 || std::memcmp(b, LOOPBACK, 16) == 0) return true;
  // Both 0xFC and 0xFD pass once the low bit is masked off.
  if ((b[0] & 0xFE) == 0xFC) return true;                    // unique-local fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;    // link-local fe80::/10
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return true;    // site-local fec0::/10
  if (b[0] == 0xFF) return true;                             // multicast
  return false;
}

}  // namespace

bool is_local_address(const sockaddr* address) {
  // Null counts as local here but not as loopback below; a family other than IPv4 or IPv6 also
  // counts as local.
  if (!address) return true;
  if (const std::optional<std::uint32_t> v4 = ipv4_of(address)) return is_local_ipv4(*v4);
  if (address->sa_family != AF_INET6) return true;
  sockaddr_in6 in6;
  std::memcpy(&in6, address, sizeof in6);
  return is_local_ipv6(in6.sin6_addr.s6_addr);
}

bool is_loopback_address(const sockaddr* address) {
  if (!address) return false;
  if (const std::optional<std::uint32_t> v4 = ipv4_of(address)) return in_block(*v4, 0x7F000000, 8);
  if (address->sa_family != AF_INET6) return false;
  sockaddr_in6 in6;
  std::memcpy(&in6, address, sizeof in6);
  static constexpr std::uint8_t LOOPBACK[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(in6.sin6_addr.s6_addr, LOOPBACK, 16) == 0;
}

}  // namespace quorvel::engine
