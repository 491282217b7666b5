#pragma once
// The self-check as the window's support panel asks for it.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/preflight: the self-check's result record over the engine's
// current models folder and port, without the port check (this service
// holds the port).
void register_preflight_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
