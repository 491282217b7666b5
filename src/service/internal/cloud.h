#pragma once
// The cloud routes: which provider answers instead of a local model, its
// model and key, and the switch. Keys go in and never come back out.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/cloud_providers; POST /api/cloud_enabled, /api/cloud_provider,
// /api/cloud_model, /api/cloud_key.
void register_cloud_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
