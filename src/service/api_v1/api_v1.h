#pragma once
// The public API: the stable HTTP surface under /v1 that other programs on
// the machine code against. It offers one engine in two forms, a native one
// (/v1/generate, /v1/chat) and OpenAI's (/v1/chat/completions,
// /v1/completions, /v1/models), so OpenAI client libraries work with only
// their base address and key changed.
//
// Every generation is stateless: the caller sends the whole conversation,
// and no chat, history, memory, recall or web search is involved. Routes
// take and return text only, never a file path. Every route but the two
// health routes needs the bearer token (token.h) unless the user has
// switched the check off. Every answer carries the cross-origin headers;
// failures are answered with one error envelope (error.h).

#include <string_view>

#include "engine/roles.h"
#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service::api_v1 {

// The version of this API's contract.
inline constexpr std::string_view API_VERSION = "1.0";

// The engine role used when a request names none. A model loaded through
// the API is a resident copy of its own, apart from the window's role.
using engine::API_ROLE;

// The guard of every route but the health routes: the token check of
// `token`, refusing with the 401 error envelope.
Guard bearer_token(ApiToken& token);

// Declares the /v1 area and registers the public API's routes in it, over
// `context`'s engine, version, edition and token. In the area the path is
// taken without its query and trailing slashes. OPTIONS is the cross-origin
// preflight answer. An unknown method and path pair is 404 "not_found"
// listing the paths there are; the token is checked before any of a POST
// body is read; errors of any kind become the error envelope, never a
// dropped connection.
void register_public_api(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service::api_v1
