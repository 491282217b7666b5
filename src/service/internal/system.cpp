/*
 * Registers the routes for the machine and for model placement, each behind the local-only guard.
 * The GET routes read from the engine and from the stored settings. Each POST route takes at most
 * two fields from the body and puts a fixed default in place of any field that is missing. It then
 * passes them to an engine setter, whose answer becomes the 200 reply. The lambdas hold the engine
 * by reference and copy the edition strings, so the engine must outlive the route table.
 */
#include "service/internal/system.h"

#include "persistence/settings.h"
#include "engine/models_dir.h"
#include "platform/records/records.h"
#include "persistence/store.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

// The GPU panel's record, keys in the order the window lays them out.
json gpu_record(engine::QuorvelEngine& eng, const std::string& edition, const std::string& edition_label) {
  // The placement is fetched once, so every placement key in the record comes from this one call.
  const engine::QuorvelEngine::GpuPlacement placement = eng.gpu_placement();
  return {
      {"ok", true},
      {"edition", edition},
      {"edition_label", edition_label},
      {"gpu_capable", records::is_gpu_edition(edition)},
      {"gpu_name", placement.gpu_name},
      {"gpu_integrated", placement.gpu_integrated},
      {"gpu_layers", store::read(store::settings::GPU_LAYERS)},
      {"gpu_layers_effective", placement.gpu_layers_effective},
      {"cpu_moe", store::read(store::settings::CPU_MOE)},
      {"n_cpu_moe", store::read(store::settings::N_CPU_MOE)},
      {"moe_supported", eng.moe_supported()},
      {"model", placement.model},
      {"model_layers", placement.model_layers},
      {"model_experts", placement.model_experts},
      {"is_moe", placement.is_moe},
  };
}

}  // namespace

void register_system_routes(RouteTable& routes, const ServiceContext& context) {
  // One guard value is shared by every route registered below.
  const Guard guard = local_only();
  engine::QuorvelEngine& engine = context.engine;

  routes.get("/api/system", guard, [&engine](const Request&, Reply& reply) { reply.json(200, engine.system_info()); });

  routes.get("/api/gpu", guard,
             [&engine, edition = context.values.edition, label = context.values.edition_label](const Request&,
                                                                                                Reply& reply) {
    reply.json(200, gpu_record(engine, edition, label));
  });

  // The engine validates the values; the routes pass them on as sent.
  routes.post("/api/context", guard, [&engine](const Request& req, Reply& reply) {
    // This is built once, from the setting's fallback, on the first request. A body without
    // "n_ctx" therefore sends this default instead of leaving the size untouched.
    static const json DEFAULT_SIZE = store::settings::CONTEXT_SIZE.fallback;
    const json* size = fields::find(req.body(), "n_ctx");
    reply.json(200, engine.set_context_size(size ? *size : DEFAULT_SIZE));
  });

  // A missing count hands the choice back to the edition's default.
  routes.post("/api/gpu_layers", guard, [&engine](const Request& req, Reply& reply) {
    // A JSON null is what set_gpu_layers receives when the body has no count.
    static const json EDITION_DEFAULT = nullptr;
    const json* count = fields::find(req.body(), "n_gpu_layers");
    reply.json(200, engine.set_gpu_layers(count ? *count : EDITION_DEFAULT));
  });

  routes.post("/api/moe_placement", guard, [&engine](const Request& req, Reply& reply) {
    // Each field falls back on its own. A body of only {"n_cpu_moe": 4} sends false together with
    // 4.
    static const json NOT_ALL = false, NO_LAYERS = 0;
    const json* all = fields::find(req.body(), "cpu_moe");
    const json* layers = fields::find(req.body(), "n_cpu_moe");
    reply.json(200, engine.set_moe_placement(all ? *all : NOT_ALL, layers ? *layers : NO_LAYERS));
  });

  // The benchmark reads nothing from the request body.
  routes.post("/api/gpu/benchmark", guard, [&engine](const Request&, Reply& reply) { reply.json(200, engine.benchmark_offload()); });
}

}  // namespace quorvel::service
