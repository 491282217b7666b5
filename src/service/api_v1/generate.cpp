/*
 * Runs one generation for any route. prepare settles the role and model and holds the role's lock,
 * then the engine request and AnswerHead are built. Unstreamed, one engine.generate call is
 * answered whole in the form's JSON. Streamed, the lock and request move into shared pointers
 * owned by the event-stream callback, and stream_generation writes the form's events. That
 * callback releases the lock once the stream ends.
 */
#include "service/api_v1/generate.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/quorvel_engine.h"
#include "platform/console.h"
#include "platform/text.h"
#include "service/api_v1/api_v1.h"
#include "service/api_v1/body.h"
#include "service/api_v1/error.h"
#include "service/api_v1/events.h"
#include "service/api_v1/reply.h"

namespace quorvel::service::api_v1 {

namespace {

using Clock = std::chrono::steady_clock;
using RoleLock = std::unique_lock<std::recursive_mutex>;

// Linear search by role name; null when no instance has it.
engine::RoleInstance* find_role(engine::QuorvelEngine& engine, const std::string& name) {
  for (engine::RoleInstance* r : engine.roles())
    if (r->role() == name) return r;
  return nullptr;
}

void load_or_throw(engine::QuorvelEngine& engine, const std::string& role, const std::string& model) {
  // Only an "ok" field that is true counts as success; a missing "ok" is a failure, and a missing
  // or empty "error" falls back to a message naming the model.
  json result = engine.load_role(role, model);
  if (result.value("ok", false)) return;
  std::string error = result.value("error", std::string());
  if (error.empty()) error = "Could not load model '" + model + "'.";
  throw ApiError(400, "model_error", error, "model");
}

// The role and model a request runs on, with the role held so that no other
// request swaps its model between the check and the answer.
struct Prepared {
  std::string role;
  std::string model;
  // Holds the role's recursive mutex; whoever owns the Prepared owns the hold.
  RoleLock lock;
};

// The role defaults to API_ROLE, and the engine's refusal is checked before any lookup. An absent
// role can only be created by loading the requested model. If no model was asked for, the "none
// loaded" 400 is thrown at once.
Prepared prepare(engine::QuorvelEngine& engine, const json& body) {
  Prepared p;
  p.role = trimmed_field(body, "role");
  if (p.role.empty()) p.role = std::string(API_ROLE);
  const std::string requested = trimmed_field(body, "model");
  auto none_loaded = [&] {
    return invalid_request("No model specified and none loaded for role '" + p.role +
                               "'. Pass \"model\", or POST /v1/models/load first.",
                           "model");
  };

  if (std::optional<std::string> why = engine.role_refusal(p.role)) throw invalid_request(*why, "role");
  engine::RoleInstance* slot = find_role(engine, p.role);
  if (!slot) {
    if (requested.empty()) throw none_loaded();
    load_or_throw(engine, p.role, requested);  // creates the role
    slot = find_role(engine, p.role);
    if (!slot) throw ApiError(500, "internal_error", "The role '" + p.role + "' could not be created.");
  }
  // The lock is taken before the loaded model is read, so the comparison below and the generation
  // see the same model.
  p.lock = RoleLock(slot->lock());
  const std::optional<std::string> loaded = slot->loaded_model();
  if (requested.empty()) {
    if (!loaded) throw none_loaded();
    p.model = *loaded;
  } else {
    // The optional is compared with the string, so a reload happens both when nothing is loaded
    // and when another model is: loaded "a", requested "b" loads "b" with the lock already held,
    // which a recursive mutex lets this thread take again.
    if (loaded != requested) load_or_throw(engine, p.role, requested);
    p.model = requested;
  }
  return p;
}

long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

AnswerEnd answer_end(const engine::GenerateResponse& response, long long prompt_tokens) {
  // The engine's token count is used when positive; otherwise the count is approximated from the
  // answer text.
  const long long completion = response.tokens > 0 ? response.tokens : approx_tokens(response.response);
  // Any stop reason other than "length" is reported as "stop".
  return AnswerEnd{response.response, response.stop_reason == "length" ? "length" : "stop",
                   usage_record(prompt_tokens, completion), timing_record(response.ms)};
}

// Runs the generation into an open event stream.
void stream_generation(EventStream& events, engine::QuorvelEngine& engine, engine::GenerateRequest& request,
                       const AnswerHead& head, const AnswerForm& form, long long prompt_tokens) {
  // Only forms with an opening event send one; the chat form announces the assistant role this
  // way.
  if (std::optional<json> opening = form.opening(head)) events.send(*opening);

  std::string sent;
  const Clock::time_point start = Clock::now();
  engine::GenerateResponse response;
  try {
    response = engine.generate(request, [&](std::string_view piece, bool done) {
      // The callback returns true once the client has gone (before or during this send) and false
      // otherwise, including for the final done call.
      if (done) return false;
      if (events.client_gone()) return true;
      // Each piece is appended before it is sent, so the failure event's "partial" holds every
      // piece attempted so far.
      sent += piece;
      return !events.send(form.piece(head, piece));
    });
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel API] generation failed mid-stream: ") + e.what());
    // A mid-stream engine failure cannot change the 200 already sent, so it becomes an error event
    // with the partial text, approximate usage and the time since start, followed by "[DONE]".
    events.send({{"error", {{"type", "generation_error"}, {"message", e.what()}, {"code", "generation_error"}}},
                 {"partial", sent},
                 {"usage", {{"prompt_tokens", prompt_tokens},
                            {"completion_tokens", approx_tokens(sent)},
                            {"approximate", true}}},
                 {"timings", timing_record(ms_since(start))}});
    events.finish();
    return;
  }
  // With the client gone there is no final event and no "[DONE]".
  if (events.client_gone()) return;
  events.send(form.last(head, answer_end(response, prompt_tokens)));
  events.finish();
}

}  // namespace

void run_generation(engine::QuorvelEngine& engine, const Request& http_request, Reply& reply, const json& body,
                    Dialogue dialogue, const AnswerForm& form) {
  const bool stream = truthy(body_field(body, "stream"));
  Prepared prepared = prepare(engine, body);
  engine::GenerateRequest request = build_request(body, std::move(dialogue), prepared.model, prepared.role, stream);

  // The id is the form's prefix plus the first 24 characters of random_id, for example "chatcmpl-"
  // followed by 24 characters.
  AnswerHead head{std::string(form.id_prefix()) + platform::random_id().substr(0, 24), now_seconds(), prepared.model, prepared.role,
                  request.max_tokens};
  const long long prompt_tokens = approx_prompt_tokens(request);

  if (!stream) {
    engine::GenerateResponse response;
    try {
      response = engine.generate(request);
    } catch (const std::exception& e) {
      // Nothing has been sent yet, so this 500 reaches the route wrapper and is answered as an
      // envelope.
      throw ApiError(500, "internal_error", e.what());
    }
    answer_json(reply, 200, form.whole(head, answer_end(response, prompt_tokens)));
    return;
  }

  // The stream is written after this returns, on this thread; the role stays
  // held until it ends.
  auto lock = std::make_shared<RoleLock>(std::move(prepared.lock));
  auto req = std::make_shared<engine::GenerateRequest>(std::move(request));
  const std::string where = http_request.method() + " " + http_request.path();
  // `form` and `engine` are captured by reference; the forms are function-local statics, but the
  // engine must outlive the stream.
  open_event_stream(reply, [lock, req, head, &form, &engine, prompt_tokens, where](EventStream& events) {
    try {
      stream_generation(events, engine, *req, head, form, prompt_tokens);
    } catch (const std::exception& e) {
      // The status is sent already: the error goes as the stream's last event.
      platform::print_line("[Quorvel API] unhandled error on " + where + ": " + e.what());
      events.send({{"error", error_object("internal_error", e.what())}});
      events.finish();
    }
    // Reached after a normal end and after a caught error alike, releasing the role for the next
    // request.
    lock->unlock();
  });
}

}  // namespace quorvel::service::api_v1
