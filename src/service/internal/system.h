#pragma once
// The machine and the placement of the model on it: the system facts, the
// GPU panel's record, and the settings that move the default role's model
// between processor and graphics card (each applied by reloading it).

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/system, /api/gpu; POST /api/context, /api/gpu_layers,
// /api/moe_placement, /api/gpu/benchmark.
void register_system_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
