#pragma once
// The first-run welcome: what the window's welcome overlay needs to decide
// whether to show itself and what to advise.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/welcome: {"ok", "welcomed", "models_dir", "default_models_dir",
// "model_count" (0 when the folder cannot be listed), "edition",
// "edition_label", "guide": the model-size advice for this machine's
// memory}.
// POST /api/welcome/done: the welcome is not shown again.
void register_welcome_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
