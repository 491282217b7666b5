#pragma once
// The public API's switches as the settings dialog shows them: where the
// API listens, whether it asks for the token, the answer length a request
// gets when it names none, and a new token on demand. The token itself is
// never sent; the window reads it from the configuration file.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/api_access: {"port", "base_url", "auth_required", "token_set",
// "config_path", "api_version", "max_tokens"}.
// POST /api/api_access {"auth_required"?, "max_tokens"?}: stores what is
// sent, the switch first; a length below 64 is refused with 400 (a switch
// change in the same request stays stored).
// POST /api/api_token/rotate: a new token; the old one stops working.
void register_api_access_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
