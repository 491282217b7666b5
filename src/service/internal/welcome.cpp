/*
 * Serves the first-run welcome overlay behind the local-only guard. The GET gathers the welcome
 * flag, the folder in force and the default folder, the engine's model count, the edition, and
 * advice based on installed memory. The POST sets the flag.
 */
#include "service/internal/welcome.h"

#include <cstddef>
#include <exception>

#include "diagnostics/firstrun.h"
#include "engine/models_dir.h"
#include "engine/telemetry.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

void register_welcome_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  engine::QuorvelEngine& engine = context.engine;

  routes.get("/api/welcome", guard,
             [&engine, edition = context.values.edition, label = context.values.edition_label](const Request&,
                                                                                                Reply& reply) {
    // The welcome must open even over a folder that cannot be read: it is
    // where the user picks another.
    std::size_t count = 0;
    try {
      // Only the size is kept. Any std::exception from listing leaves the count at 0 and the reply
      // still goes out.
      count = engine.list_models().size();
    } catch (const std::exception&) {
      count = 0;
    }
    reply.json(200, {{"ok", true},
                     {"welcomed", store::read(store::settings::WELCOMED)},
                     {"models_dir", engine::MODELS_DIR().string()},
                     {"default_models_dir", engine::DEFAULT_MODELS_DIR().string()},
                     {"model_count", count},
                     {"edition", edition},
                     {"edition_label", label},
                     {"guide", diagnostics::recommend(engine::installed_memory_mb())}});
  });

  routes.post("/api/welcome/done", guard, [](const Request&, Reply& reply) {
    // This is stored in the configuration; no route here clears it again.
    store::set(store::settings::WELCOMED, true);
    reply.json(200, {{"ok", true}});
  });
}

}  // namespace quorvel::service
