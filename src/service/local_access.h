#pragma once
// Who may use the internal API. It carries no token, so only the window on
// this machine may reach it: the peer must be a loopback address, the Host
// header must name localhost or a loopback address (this defeats DNS
// rebinding), and an Origin header, when present, must be a loopback origin
// (this stops web pages from posting to it).

#include <string_view>

namespace quorvel::service {

// 127.0.0.0/8, ::1 and their IPv4-mapped IPv6 forms.
bool is_loopback_address(std::string_view ip);

// A Host header value ("host[:port]") naming localhost or a loopback address.
bool is_local_host_header(std::string_view host);

// An Origin header value ("scheme://host[:port]") on localhost or a loopback
// address, over http or https.
bool is_local_origin(std::string_view origin);

// The three checks together; an absent Host or Origin header is passed as
// an empty view (a missing Host cannot come from a browser, so it passes).
bool is_local_request(std::string_view peer, std::string_view host, bool has_origin, std::string_view origin);

}  // namespace quorvel::service
