/*
 * Decides whether a request comes from the window on this machine. host_of_authority strips any
 * port from a Host value, is_local_name accepts localhost or a loopback literal, and
 * is_local_request applies the peer, Host and Origin checks in that order, stopping at the first
 * that fails. local_only wraps this check as a guard that writes the 403 itself.
 * register_internal_area puts the same guard in front of the frame's answer for unmatched /api
 * paths.
 */
#include "service/internal/local_access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/text.h"

namespace quorvel::service {

namespace {

// An empty string does not count as digits, so "host:" with no port after the colon is rejected as
// malformed.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// "host", "host:port", "[v6]" or "[v6]:port" → the host part; empty when
// the authority is malformed.
std::string host_of_authority(std::string_view auth) {
  if (auth.empty()) return {};
  // For a bracketed IPv6 literal, only nothing, or ':' followed by digits, may follow ']'. For
  // example, "[::1]:8080" gives "::1", while "[::1]x" gives an empty result.
  if (auth.front() == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return {};
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !all_digits(rest.substr(1)))) return {};
    return std::string(auth.substr(1, close - 1));
  }
  // The first colon splits host from port, so an unbracketed IPv6 address such as "::1" yields an
  // empty result: its "port" ":1" is not all digits.
  size_t colon = auth.find(':');
  if (colon != std::string_view::npos) {
    if (!all_digits(auth.substr(colon + 1))) return {};
    auth = auth.substr(0, colon);
  }
  return std::string(auth);
}

bool is_local_name(std::string_view host) {
  std::string h = platform::to_lower(host);
  // One trailing dot is dropped, so "localhost." counts as "localhost".
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h == "localhost" || is_loopback_address(h);
}

}  // namespace

bool is_loopback_address(std::string_view ip) {
  std::string s(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, s.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, s.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d, byte 12 holds the first octet of the mapped IPv4 address.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool is_local_host_header(std::string_view host) {
  std::string h = host_of_authority(host);
  return !h.empty() && is_local_name(h);
}

bool is_own_origin(std::string_view origin, int port) {
  const std::string o = platform::to_lower(origin);
  const std::string suffix = ":" + std::to_string(port);
  return o == "http://127.0.0.1" + suffix || o == "http://localhost" + suffix;
}

bool is_local_request(std::string_view peer, std::string_view host, bool has_origin, std::string_view origin,
                      int port) {
  if (!is_loopback_address(peer)) return false;
  if (!host.empty() && !is_local_host_header(host)) return false;
  if (has_origin && !is_own_origin(origin, port)) return false;
  return true;
}

Guard local_only() {
  return [](const Request& request, Reply& reply) {
    if (is_local_request(request.peer(), request.header("Host"), request.has_header("Origin"),
                         request.header("Origin"), request.local_port()))
      return true;
    reply.json(403, {{"error", "forbidden"}});
    return false;
  };
}

void register_internal_area(RouteTable& routes) {
  Area area;
  area.prefix = "/api";
  area.unmatched = [guard = local_only()](const Request& request, Reply& reply) {
    if (guard(request, reply)) answer_unmatched(request, reply);
  };
  routes.area(std::move(area));
}

}  // namespace quorvel::service
