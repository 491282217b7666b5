/*
 * Registers the public /v1 routes and their shared area settings in a RouteTable. One table of
 * ApiRoute rows drives two things: the sorted path list quoted in 404 answers, and the route
 * registration loop. Each registered route wraps its RouteBody in answering_failures. For POST,
 * the request body is parsed first, so body errors and route errors both come back as the error
 * envelope. Token routes use the guard from bearer_token, open routes a default-constructed Guard,
 * and frame_error turns the frame's own refusals into the same envelope.
 */
#include "service/api_v1/api_v1.h"

#include <cctype>
#include <exception>
#include <set>
#include <vector>

#include "platform/console.h"
#include "service/api_v1/body.h"
#include "service/api_v1/error.h"
#include "service/api_v1/reply.h"
#include "service/api_v1/routes.h"

namespace quorvel::service::api_v1 {

namespace {

// One row of the route table; `open` selects the default-constructed Guard instead of the token
// guard when the routes are registered.
struct ApiRoute {
  const char* method;
  const char* path;
  RouteBody run;
  bool open;  // needs no token
};

// The request path without its query and trailing slashes; "/v1" when
// nothing is left.
std::string route_path(const Request& request) {
  // Only trailing slashes are stripped here: "/v1/models/" becomes "/v1/models", and "/" becomes
  // empty and so "/v1".
  std::string path = request.path();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path.empty() ? "/v1" : path;
}

// Runs `step` and answers whatever it throws in this API's form. False when
// it threw.
template <typename Step>
bool answering_failures(const Request& request, Reply& reply, Step&& step) {
  // An ApiError is answered with its own status and type; any other std::exception is logged and
  // answered as a 500 "internal_error" carrying its what() text; anything not derived from
  // std::exception propagates.
  try {
    step();
    return true;
  } catch (const ApiError& e) {
    answer_error(reply, e);
  } catch (const std::exception& e) {
    platform::print_line("[Quorvel API] unhandled error on " + request.method() + " " + route_path(request) + ": " +
                         e.what());
    answer_error(reply, ApiError(500, "internal_error", e.what()));
  }
  return false;
}

// The frame's own refusals (a malformed request, a request line too long)
// as this API's error envelope.
json frame_error(int status, const std::string& what) {
  std::string message = what;
  // Capitalises the first letter and later appends a full stop, so status 413 with "request line
  // too long" becomes "Request line too long." typed "request_too_large".
  if (!message.empty()) message[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(message[0])));
  // 413 and 404 have their own types, every status of 500 or more is "internal_error", and
  // anything else is treated as the client's fault.
  const char* type = status == 413 ? "request_too_large"
                     : status == 404 ? "not_found"
                     : status >= 500 ? "internal_error"
                                     : "invalid_request_error";
  return error_envelope(ApiError(status, type, message + "."));
}

}  // namespace

Guard bearer_token(ApiToken& token) {
  // `token` is captured by reference, so the ApiToken must outlive every route holding this guard;
  // the guard's result is true when check returns and false once its thrown error has been
  // answered.
  return [&token](const Request& request, Reply& reply) {
    return answering_failures(request, reply, [&] { token.check(request); });
  };
}

void register_public_api(RouteTable& routes, const ServiceContext& context) {
  const std::vector<ApiRoute> api = {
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

  // The set sorts the paths, so the 404 message lists them alphabetically, joined with ", ".
  std::set<std::string> paths;
  for (const ApiRoute& r : api) paths.insert(r.path);
  std::string available;
  for (const std::string& p : paths) available += (available.empty() ? "" : ", ") + p;

  Area area;
  area.prefix = "/v1";
  area.loose_paths = true;
  area.route_reads_body = true;
  // OPTIONS on any unmatched /v1 path gets the preflight answer; every other unmatched method and
  // path pair gets a 404 naming both plus the list built above.
  area.unmatched = [available](const Request& request, Reply& reply) {
    if (request.method() == "OPTIONS") {
      answer_preflight(reply);
      return;
    }
    answer_error(reply, ApiError(404, "not_found",
                                 "No such endpoint: " + request.method() + " " + route_path(request) +
                                     ". Available: " + available));
  };
  area.errors = frame_error;
  routes.area(std::move(area));

  const Guard token = bearer_token(context.token);
  // A default-constructed Guard, given to the rows marked open (the two health routes).
  const Guard open;
  for (const ApiRoute& r : api) {
    // Each Route holds its own copy of `context` and the row's RouteBody.
    Route run = [context, body = r.run](const Request& request, Reply& reply) {
      answering_failures(request, reply, [&] {
        // GET routes receive an empty object and read nothing; for POST, body errors (400, 413)
        // are thrown inside answering_failures and so answered like route errors.
        const json sent = request.method() == "POST" ? read_json_body(request) : json::object();
        body(context, request, reply, sent);
      });
    };
    // Any method other than "POST" is registered as GET.
    if (std::string_view(r.method) == "POST")
      routes.post(r.path, r.open ? open : token, std::move(run));
    else
      routes.get(r.path, r.open ? open : token, std::move(run));
  }
}

}  // namespace quorvel::service::api_v1
