#pragma once
// The web search routes: the Internet switch, which provider searches and
// its key. Keys go in and never come back out.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/search_providers; POST /api/internet, /api/search_provider,
// /api/search_key.
void register_search_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
