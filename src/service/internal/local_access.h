#pragma once
// Who may use the internal API. It carries no token, so only the window on
// this machine may reach it: the peer must be a loopback address, the Host
// header must name localhost or a loopback address (this defeats DNS
// rebinding), and an Origin header, when present, must be this service's
// own origin. Browsers send an Origin with every cross-site POST, and a
// page served by any other local web server is another origin, so no web
// page but the service's own can post to it; the window sends none.

#include <string_view>

#include "service/http_frame.h"

namespace quorvel::service {

// 127.0.0.0/8, ::1 and their IPv4-mapped IPv6 forms.
bool is_loopback_address(std::string_view ip);

// A Host header value ("host[:port]") naming localhost or a loopback address.
bool is_local_host_header(std::string_view host);

// An Origin header value that is exactly the service's own origin on
// `port`: "http://127.0.0.1:<port>" or "http://localhost:<port>" (letter
// case aside).
bool is_own_origin(std::string_view origin, int port);

// The three checks together for a service on `port`; an absent Host or
// Origin header is passed as an empty view (a missing Host cannot come from
// a browser, so it passes).
bool is_local_request(std::string_view peer, std::string_view host, bool has_origin, std::string_view origin,
                      int port);

// The guard of every internal route: a request that is not local (the
// three checks, for the port it came in on) is refused with 403
// {"error": "forbidden"}.
Guard local_only();

// Declares the internal API's area, /api and below: a request there that no
// route matches is refused by the same guard before the frame answers it,
// so what is not local learns nothing of which paths exist.
void register_internal_area(RouteTable& routes);

}  // namespace quorvel::service
