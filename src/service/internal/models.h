#pragma once
// The models and roles routes of the internal API: the models listing, the
// resident roles, loading and unloading a model in a role, and the
// compatibility check of one file.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/tags, /api/roles; POST /api/load, /api/unload, /api/roles/load,
// /api/roles/unload, /api/model_check, /api/model_check/reset.
void register_model_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
