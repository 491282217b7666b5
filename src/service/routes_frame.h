#pragma once
// The frame's own routes: the root page and the liveness answer.

#include "service/http_frame.h"
#include "service/server.h"

namespace quorvel::service {

void register_frame_routes(RouteTable& routes, const ServiceValues& values);

}  // namespace quorvel::service
