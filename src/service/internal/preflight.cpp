/*
 * On each GET /api/preflight, runs the diagnostics self-check over the models folder in force at
 * that moment and the port captured at registration.
 */
#include "service/internal/preflight.h"

#include "diagnostics/preflight.h"
#include "engine/models_dir.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

void register_preflight_routes(RouteTable& routes, const ServiceContext& context) {
  routes.get("/api/preflight", local_only(), [port = context.values.port](const Request&, Reply& reply) {
    reply.json(200, diagnostics::preflight::to_json(diagnostics::preflight::run(engine::MODELS_DIR(), port, false)));
  });
}

}  // namespace quorvel::service
