#pragma once
// The settings routes: what the window's settings switches read and change.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET/POST /api/autostart: starting the program at sign-in.
void register_settings_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
