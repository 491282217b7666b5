#include "service/internal/generate.h"

#include "service/json_wire.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

engine::GenerateRequest generate_request_from(const json& body) {
  // A field the window leaves out keeps the request's own default.
  engine::GenerateRequest r;
  r.model = fields::text(body, "model");
  r.prompt = fields::text(body, "prompt");
  r.stream = fields::flag(body, "stream", r.stream);
  r.temperature = fields::number(body, "temperature", r.temperature);
  r.max_tokens = fields::whole(body, "max_tokens", r.max_tokens);
  r.top_p = fields::number(body, "top_p", r.top_p);
  r.top_k = fields::whole(body, "top_k", r.top_k);
  r.repeat_penalty = fields::number(body, "repeat_penalty", r.repeat_penalty);
  r.role = fields::role(body);
  r.continue_last = fields::flag(body, "continue_last", false);
  r.system = fields::text(body, "system");
  if (std::string reasoning = fields::text(body, "reasoning"); !reasoning.empty()) r.reasoning = reasoning;
  r.stateless = false;
  return r;
}

std::string ndjson_line(std::string_view piece, bool done) {
  return to_wire_json(json{{"token", piece}, {"done", done}}) + "\n";
}

namespace {

// One chat turn of the window: streamed as NDJSON lines, or answered whole.
void handle_generate(engine::QuorvelEngine& engine, const Request& req, Reply& reply) {
  engine::GenerateRequest request = generate_request_from(req.body());
  if (!request.stream) {
    json answer = engine.generate(std::move(request));
    reply.json(200, answer);
    return;
  }
  // The turn runs once the header is out. A client that has gone (the
  // window's Stop closes the connection) is not written to again; the
  // engine is told, stops the model and saves what was shown.
  reply.stream(200, "application/x-ndjson", [&engine, request = std::move(request)](ChunkWriter& out) {
    engine.generate(request, [&out](std::string_view piece, bool done) {
      if (!out.client_present()) return true;
      if (piece.empty() && !done) return !out.still_there();
      return !out.write(ndjson_line(piece, done));
    });
  });
}

}  // namespace

void register_generate_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  engine::QuorvelEngine& engine = context.engine;

  routes.post("/api/generate", guard,
              [&engine](const Request& req, Reply& reply) { handle_generate(engine, req, reply); });

  routes.post("/api/reset", guard, [&engine](const Request& req, Reply& reply) {
    engine.reset_history(fields::role(req.body()));
    reply.json(200, {{"status", "reset"}});
  });
}

}  // namespace quorvel::service
