#include "service/internal/settings.h"

#include "platform/autostart.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

void register_settings_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  const platform::autostart::Entry entry =
      platform::autostart::this_program(context.values.edition, context.values.packaged);

  // Both answer the state in force, so a switch shows the truth after a
  // change that failed.
  routes.get("/api/autostart", guard, [entry](const Request&, Reply& reply) {
    reply.json(200, {{"available", entry.available}, {"enabled", platform::autostart::get_autostart(entry)}});
  });
  routes.post("/api/autostart", guard, [entry](const Request& req, Reply& reply) {
    const bool enabled = platform::autostart::set_autostart(entry, fields::flag(req.body(), "enabled", false));
    reply.json(200, {{"available", entry.available}, {"enabled", enabled}});
  });
}

}  // namespace quorvel::service
