/*
 * Serves the public /v1 HTTP API. A fixed route table maps method and path to a handler. dispatch
 * finds the route, checks the token unless the route is open, parses a JSON body for POST and runs
 * the handler. Handlers reach the engine, version and edition through one process-wide context
 * that bind sets under a mutex. Every failure is answered with this API's error envelope.
 */
#include "service/api_v1.h"

#include <cctype>
#include <exception>
#include <mutex>
#include <vector>

#include "platform/console.h"
#include "service/api_v1_body.h"
#include "service/api_v1_context.h"
#include "service/api_v1_error.h"
#include "service/api_v1_reply.h"
#include "service/api_v1_routes.h"
#include "service/api_v1_token.h"

namespace quorvel::service::api_v1 {

namespace {

using RouteBody = void (*)(const Request&, Reply&, const json&);

struct ApiRoute {
  const char* method;
  const char* path;
  RouteBody run;
  bool open;  // needs no token
};

// The table is built once on first use; "/v1" and "/v1/health" share the health handler and need
// no token.
const std::vector<ApiRoute>& ROUTES() {
  static const std::vector<ApiRoute> routes = {
      {"GET", "/v1", health_route, true},
      {"GET", "/v1/health", health_route, true},
      {"GET", "/v1/models", models_route, false},
      {"GET", "/v1/roles", roles_route, false},
      {"GET", "/v1/presets", presets_route, false},
      {"POST", "/v1/models/load", load_route, false},
      {"POST", "/v1/models/unload", unload_route, false},
      {"POST", "/v1/generate", generate_route, false},
      {"POST", "/v1/chat", chat_route, false},
      {"POST", "/v1/chat/completions", chat_completions_route, false},
      {"POST", "/v1/completions", completions_route, false},
  };
  return routes;
}

struct Context {
  engine::QuorvelEngine* engine = nullptr;
  std::string version;
  std::string edition = "source";
};

std::mutex& context_lock() {
  static std::mutex m;
  return m;
}

Context& context() {
  static Context c;
  return c;
}

// The request path without its query and trailing slashes; "/v1" when
// nothing is left.
std::string route_path(const Request& request) {
  std::string path = request.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Only trailing slashes are trimmed: "/v1/models/" gives "/v1/models", and "/" becomes empty and
  // so "/v1".
  return path.empty() ? "/v1" : path;
}

// The frame's own refusals (a malformed request, a request line too long)
// as this API's error envelope.
json frame_error(int status, const std::string& what) {
  std::string message = what;
  // The message is capitalised and given a full stop, so "request line too long" reads "Request
  // line too long."; only 413, 404 and statuses of 500 and above get their own type.
  if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  const char* type = status == 413 ? "request_too_large"
                     : status == 404 ? "not_found"
                     : status >= 500 ? "internal_error"
                                     : "invalid_request_error";
  return error_envelope(ApiError(status, type, message + "."));
}

std::string available_paths() {
  // The set puts the paths listed in the 404 message into sorted order.
  std::set<std::string> paths;
  for (const ApiRoute& r : ROUTES()) paths.insert(r.path);
  std::string out;
  for (const std::string& p : paths) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

engine::QuorvelEngine& bound_engine() {
  std::lock_guard lock(context_lock());
  // Throwing ApiError lets dispatch answer a request that arrives before bind with a 500 in the
  // usual envelope.
  if (!context().engine) throw ApiError(500, "internal_error", "The engine is not ready yet.");
  return *context().engine;
}

std::string bound_version() {
  std::lock_guard lock(context_lock());
  return context().version;
}

std::string bound_edition() {
  std::lock_guard lock(context_lock());
  return context().edition;
}

void bind(engine::QuorvelEngine& engine, std::string version, std::string edition) {
  std::lock_guard lock(context_lock());
  // All three fields are replaced together under the lock, so a reader never sees a mix of old and
  // new values.
  context() = Context{&engine, std::move(version), std::move(edition)};
}

void dispatch(const Request& request, Reply& reply) {
  const std::string& method = request.method();
  const std::string path = route_path(request);
  // Preflight requests are answered for any path, before the route lookup and without a token.
  if (method == "OPTIONS") {
    answer_preflight(reply);
    return;
  }
  try {
    const ApiRoute* route = nullptr;
    for (const ApiRoute& r : ROUTES())
      if (method == r.method && path == r.path) route = &r;
    if (!route)
      throw ApiError(404, "not_found",
                     "No such endpoint: " + method + " " + path + ". Available: " + available_paths());
    if (!route->open) check_auth(request);
    // GET handlers receive an empty object, so every handler reads the body in the same way.
    const json body = method == "POST" ? read_json_body(request) : json::object();
    route->run(request, reply, body);
  } catch (const ApiError& e) {
    answer_error(reply, e);
  } catch (const std::exception& e) {
    platform::print_line("[Quorvel API] unhandled error on " + method + " " + path + ": " + e.what());
    answer_error(reply, ApiError(500, "internal_error", e.what()));
  }
}

std::set<std::string> body_paths() {
  std::set<std::string> paths;
  for (const ApiRoute& r : ROUTES())
    if (std::string_view(r.method) == "POST") paths.insert(r.path);
  return paths;
}

void register_public_api(RouteTable& routes, engine::QuorvelEngine& engine, const std::string& version,
                         const std::string& edition) {
  // Binding comes first, so the context is ready before the frame can pass any request to
  // dispatch.
  bind(engine, version, edition);
  routes.public_api(dispatch, body_paths(), frame_error);
}

}  // namespace quorvel::service::api_v1
