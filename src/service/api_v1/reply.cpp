/*
 * Puts the three cross-origin headers on every public-API answer before its body: JSON answers,
 * error envelopes (status taken from the error) and the empty 204 preflight all pass through
 * add_cors_headers first.
 */
#include "service/api_v1/reply.h"

namespace quorvel::service::api_v1 {

void add_cors_headers(Reply& reply) {
  reply.header("Access-Control-Allow-Origin", "*");
  reply.header("Access-Control-Allow-Headers", "Authorization, Content-Type, X-Quorvel-Key");
  reply.header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
}

void answer_json(Reply& reply, int status, const nlohmann::ordered_json& data) {
  add_cors_headers(reply);
  reply.json(status, data);
}

void answer_error(Reply& reply, const ApiError& error) { answer_json(reply, error.status(), error_envelope(error)); }

void answer_preflight(Reply& reply) {
  add_cors_headers(reply);
  reply.empty(204);
}

}  // namespace quorvel::service::api_v1
