#pragma once
// The window's chat turn and its conversation: one generation, streamed as
// NDJSON lines or answered whole, and the reset of a role's conversation.

#include "engine/generate_request.h"
#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// The generation request a body describes; never stateless, since the
// window's turns keep history and are saved.
engine::GenerateRequest generate_request_from(const json& body);

// One line of the streamed answer: {"token": piece, "done": done} in the
// wire form, then a line feed.
std::string ndjson_line(std::string_view piece, bool done);

// POST /api/generate, /api/reset.
void register_generate_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
