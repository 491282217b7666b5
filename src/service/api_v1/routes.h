#pragma once
// The public API's route bodies. Each answers `reply` from the request body
// (an empty object for GET) over the service's context, or throws ApiError.

#include <nlohmann/json.hpp>

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service::api_v1 {

using json = nlohmann::ordered_json;

using RouteBody = void (*)(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// GET /v1 and /v1/health: {"ok", "service", "api_version", "version",
// "edition", "auth_required"}. Needs no token.
void health_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// GET /v1/models: every model of the models folder as an OpenAI model
// entry, with the program's facts about it under "quorvel".
void models_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// GET /v1/roles: the model resident in each loaded role.
void roles_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// GET /v1/presets: the sampling presets in table order.
void presets_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// POST /v1/models/load: loads "model" into "role" (default "api").
void load_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// POST /v1/models/unload: empties "role" (default "api").
void unload_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

// The generation routes (generate.h), each with its own dialogue and
// answer form: /v1/generate and /v1/chat in the native form,
// /v1/chat/completions and /v1/completions in OpenAI's.
void generate_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);
void chat_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);
void chat_completions_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);
void completions_route(const ServiceContext& context, const Request& request, Reply& reply, const json& body);

}  // namespace quorvel::service::api_v1
