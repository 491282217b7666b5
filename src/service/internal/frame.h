#pragma once
// The frame's own routes: the root page and the liveness answer.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET / and /index.html (open to every request), /api/ping.
void register_frame_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
