/*
 * Maps the window's model and role requests onto the engine held by the context. Each route reads
 * at most a role and a model name from the body, calls the engine, and answers with the result,
 * mostly as the engine's own JSON. All routes are behind local_only.
 */
#include "service/internal/models.h"

#include "engine/load_failure.h"
#include "engine/model_listing.h"
#include "engine/models_dir.h"
#include "engine/roles.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

void register_model_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  // Every route captures this by reference, so the engine must outlive the route table.
  engine::QuorvelEngine& engine = context.engine;

  routes.get("/api/tags", guard, [&engine](const Request&, Reply& reply) {
    json models = json::array();
    for (const engine::ModelInfo& info : engine.list_models()) models.push_back(engine::to_json(info));
    reply.json(200, {{"models", std::move(models)}});
  });

  routes.get("/api/roles", guard, [&engine](const Request&, Reply& reply) {
    json known = json::array();
    // The fixed KNOWN_ROLES names are sent alongside the engine's roles_ps() answer.
    for (std::string_view name : engine::KNOWN_ROLES) known.push_back(name);
    reply.json(200, {{"roles", engine.roles_ps()}, {"known", std::move(known)}});
  });

  routes.post("/api/load", guard, [&engine](const Request& req, Reply& reply) {
    const std::string model = fields::text(req.body(), "model");
    // A failed load still answers 200, so the window must read "status". An empty last_load_error
    // falls back to the generic engine::LOAD_FAILED text.
    if (engine.load_model(model)) {
      reply.json(200, {{"status", "loaded"}, {"model", model}});
      return;
    }
    std::string error = engine.last_load_error();
    if (error.empty()) error = engine::LOAD_FAILED;
    reply.json(200, {{"status", "error"}, {"model", model}, {"error", error}});
  });

  routes.post("/api/unload", guard, [&engine](const Request&, Reply& reply) { reply.json(200, engine.unload_model()); });

  routes.post("/api/roles/load", guard, [&engine](const Request& req, Reply& reply) {
    reply.json(200, engine.load_role(fields::role(req.body()), fields::text(req.body(), "model")));
  });

  routes.post("/api/roles/unload", guard, [&engine](const Request& req, Reply& reply) {
    reply.json(200, engine.unload_role(fields::role(req.body())));
  });

  // The vocabulary probe may take a moment; it runs only here, never for
  // the listing. Names resolve as loads do, so nothing outside the models
  // folder can be opened.
  routes.post("/api/model_check", guard, [&engine](const Request& req, Reply& reply) {
    const std::string name = fields::trimmed(req.body(), "model");
    // An empty optional from check_model becomes a 404. Otherwise the verdict is answered with
    // "ok" and the trimmed "model" set on it, overwriting any fields of those names.
    std::optional<json> verdict = engine.check_model(name);
    if (!verdict) {
      reply.json(404, {{"ok", false}, {"error", "model not found"}});
      return;
    }
    json answer = std::move(*verdict);
    answer["ok"] = true;
    answer["model"] = name;
    reply.json(200, answer);
  });

  routes.post("/api/model_check/reset", guard, [&engine](const Request&, Reply& reply) {
    engine.forget_learned_failures();
    reply.json(200, {{"ok", true}});
  });
}

}  // namespace quorvel::service
