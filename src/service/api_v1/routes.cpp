/*
 * Route bodies for the public API: the GET routes build JSON lists from the engine, the preset
 * table and the token setting; load and unload call the engine's role operations and reshape their
 * result; the four generation routes each pair a dialogue builder with an answer form and hand
 * both to run_generation. Bad input is thrown as ApiError rather than answered here.
 */
#include "service/api_v1/routes.h"

#include "engine/model_listing.h"
#include "persistence/chat_settings.h"
#include "service/api_v1/api_v1.h"
#include "service/api_v1/body.h"
#include "service/api_v1/error.h"
#include "service/api_v1/generate.h"
#include "service/api_v1/reply.h"
#include "service/api_v1/token.h"

namespace quorvel::service::api_v1 {

namespace {

std::string role_of(const json& body) {
  std::string role = trimmed_field(body, "role");
  // An empty "role", as trimmed_field gives it, falls back to API_ROLE.
  return role.empty() ? std::string(API_ROLE) : role;
}

}  // namespace

void health_route(const ServiceContext& context, const Request&, Reply& reply, const json&) {
  // auth_required reads the setting at each call, so the health answer follows changes to it.
  answer_json(reply, 200,
              {{"ok", true},
               {"service", "quorvel-inference"},
               {"api_version", API_VERSION},
               {"version", context.values.version},
               {"edition", context.values.edition},
               {"auth_required", context.token.auth_required()}});
}

void models_route(const ServiceContext& context, const Request&, Reply& reply, const json&) {
  json data = json::array();
  for (const engine::ModelInfo& m : context.engine.list_models()) {
    // created is always 0 and owned_by fixed; a model with no compat value is shown as "untested".
    data.push_back({{"id", m.name},
                    {"object", "model"},
                    {"created", 0},
                    {"owned_by", "quorvel"},
                    {"quorvel",
                     {{"path", m.path},
                      {"size_gb", m.size_gb},
                      {"arch", m.arch},
                      {"loaded", m.loaded},
                      {"compat", m.compat.empty() ? std::string("untested") : m.compat},
                      {"compat_hint", m.compat_hint}}}});
  }
  answer_json(reply, 200, {{"object", "list"}, {"data", std::move(data)}});
}

void roles_route(const ServiceContext& context, const Request&, Reply& reply, const json&) {
  answer_json(reply, 200, {{"object", "list"}, {"roles", context.engine.roles_ps()}, {"api_role", API_ROLE}});
}

void presets_route(const ServiceContext&, const Request&, Reply& reply, const json&) {
  json data = json::array();
  for (const store::GenPreset& p : store::GEN_PRESETS) {
    data.push_back({{"id", p.name},
                    {"label", p.label.empty() ? p.name : p.label},
                    {"description", p.blurb},
                    {"parameters",
                     {{"temperature", p.temperature},
                      {"top_p", p.top_p},
                      {"top_k", p.top_k},
                      {"repeat_penalty", p.repeat_penalty}}}});
  }
  answer_json(reply, 200, {{"object", "list"}, {"data", std::move(data)}});
}

void load_route(const ServiceContext& context, const Request&, Reply& reply, const json& body) {
  const std::string model = trimmed_field(body, "model");
  if (model.empty()) throw invalid_request("'model' is required.", "model");
  const std::string role = role_of(body);
  // A refused role is reported before any load is tried, with the engine's own reason as the
  // message.
  if (std::optional<std::string> why = context.engine.role_refusal(role)) throw invalid_request(*why, "role");
  json result = context.engine.load_role(role, model);
  // A result without "ok" counts as a failure; without an "error" text the message names the
  // model.
  if (!result.value("ok", false)) {
    std::string error = result.value("error", std::string());
    if (error.empty()) error = "Could not load model '" + model + "'.";
    throw ApiError(400, "model_error", error, "model");
  }
  answer_json(reply, 200, {{"ok", true}, {"model", model}, {"role", role}});
}

void unload_route(const ServiceContext& context, const Request&, Reply& reply, const json& body) {
  const std::string role = role_of(body);
  json record = context.engine.unload_role(role);
  // ok defaults to true and unloaded to null when the record lacks them; every other record key is
  // then copied without overwriting these three, so a "role" in the record is dropped. Example:
  // {"ok":false,"freed":2} gives ok false, unloaded null, the requested role, then freed 2.
  json out = {{"ok", record.value("ok", true)}, {"unloaded", record.value("unloaded", json())}, {"role", role}};
  for (auto& [key, value] : record.items())
    if (!out.contains(key)) out[key] = value;
  answer_json(reply, 200, out);
}

void generate_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body) {
  // The dialogue is built, and its errors thrown, before run_generation is entered.
  run_generation(context.engine, request, reply, body, generate_dialogue(body), native_form());
}

void chat_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body) {
  run_generation(context.engine, request, reply, body, chat_dialogue(body), native_form());
}

void chat_completions_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body) {
  run_generation(context.engine, request, reply, body, chat_completion_dialogue(body), chat_completion_form());
}

void completions_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body) {
  run_generation(context.engine, request, reply, body, completion_dialogue(body), text_completion_form());
}

}  // namespace quorvel::service::api_v1
