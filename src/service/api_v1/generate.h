#pragma once
// One generation through the public API, the same for every route: the
// role's model is made ready (loaded on demand), the request is built and
// the engine runs it stateless; the answer is sent whole or as server-sent
// events in the route's form.

#include <nlohmann/json.hpp>

#include "engine/quorvel_engine.h"
#include "service/api_v1/form.h"
#include "service/api_v1/request.h"
#include "service/http_frame.h"

namespace quorvel::service::api_v1 {

// Answers `reply` with the generation `body` asks for over `dialogue`, run
// by `engine`.
// Client errors (no model, a model that will not load, a bad field) are
// thrown as ApiError before anything is sent. Once a stream is open, an
// engine failure ends it with a "generation_error" event, and a client that
// has gone stops the generation without a final event.
void run_generation(engine::QuorvelEngine& engine, const Request& request, Reply& reply,
                    const nlohmann::ordered_json& body, Dialogue dialogue, const AnswerForm& form);

}  // namespace quorvel::service::api_v1
