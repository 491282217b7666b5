/*
 * Registers three local-only routes for the public API's settings: a report of where the API
 * listens and how it is configured, an update of the token switch and the default answer length,
 * and a token rotation. The lambdas hold a reference to the context's token object, so that object
 * must outlive the route table. The port is copied when the routes are registered, so the report
 * keeps that value.
 */
#include "service/internal/api_access.h"

#include <string>

#include "persistence/chat_settings.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/console.h"
#include "platform/text.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

// The version of the public API that /v1 serves.
constexpr const char* API_VERSION = "1.0";

}  // namespace

void register_api_access_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  api_v1::ApiToken& token = context.token;
  const int port = context.values.port;

  routes.get("/api/api_access", guard, [&token, port](const Request&, Reply& reply) {
    // A token that is only whitespace counts as not set. The auth switch comes from the token
    // object rather than the stored setting.
    const bool token_set = !platform::trim(store::read(store::settings::API_TOKEN)).empty();
    reply.json(200, {{"port", port},
                     {"base_url", "http://127.0.0.1:" + std::to_string(port) + "/v1"},
                     {"auth_required", token.auth_required()},
                     {"token_set", token_set},
                     {"config_path", store::CONFIG().string()},
                     {"api_version", API_VERSION},
                     {"max_tokens", store::read(store::settings::API_MAX_TOKENS)}});
  });

  routes.post("/api/api_access", guard, [&token](const Request& req, Reply& reply) {
    if (fields::find(req.body(), "auth_required"))
      store::set(store::settings::API_AUTH_REQUIRED, fields::flag(req.body(), "auth_required", true));
    if (fields::find(req.body(), "max_tokens")) {
      // A missing, boolean or non-numeric value reads as 0, so it falls below the lowest length
      // and is refused; for example "max_tokens": "abc" gets a 400.
      const int length = fields::whole(req.body(), "max_tokens", 0);
      if (length < store::API_MAX_TOKENS_LOWEST) {
        reply.json(400, {{"ok", false},
                         {"error", "max_tokens must be at least " + std::to_string(store::API_MAX_TOKENS_LOWEST)}});
        return;
      }
      store::set(store::settings::API_MAX_TOKENS, length);
    }
    // The answer reads both values back from the token and the store, so it shows what took effect
    // rather than what was sent.
    reply.json(200, {{"ok", true},
                     {"auth_required", token.auth_required()},
                     {"max_tokens", store::read(store::settings::API_MAX_TOKENS)}});
  });

  routes.post("/api/api_token/rotate", guard, [&token](const Request&, Reply& reply) {
    // The reply carries no token; only the configuration file holds the new one.
    token.rotate();
    platform::print_line("[Quorvel] API token rotated \u2014 existing clients must be updated.");
    reply.json(200, {{"ok", true}, {"token_set", true}});
  });
}

}  // namespace quorvel::service
