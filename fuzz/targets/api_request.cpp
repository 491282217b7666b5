// The internal API's reading of a request: the route a target names, the
// announced length, the POST body as the frame parses it, and the fields
// the routes take from it; then the answer's wire form of what was read.
// The first line is the target, the second the Content-Length value, the
// rest the body.

#include <cpp-httplib/httplib.h>

#include "fuzz_input.h"
#include "platform/bounded_json.h"
#include "service/http_frame.h"
#include "service/internal/fields.h"
#include "service/json_wire.h"

using namespace quorvel;
using service::json;

namespace {

// A table shaped like the service's: both areas, a few routes of each.
const service::RouteTable& routes() {
  static const service::RouteTable table = [] {
    service::RouteTable t;
    t.area({.prefix = "/api", .loose_paths = false, .route_reads_body = false, .unmatched = {}, .errors = {}});
    t.area({.prefix = "/v1", .loose_paths = true, .route_reads_body = true, .unmatched = {}, .errors = {}});
    for (const char* path : {"/api/generate", "/api/chats/save", "/v1/chat/completions", "/v1/generate"})
      t.post(path, {}, {});
    for (const char* path : {"/api/models", "/api/status", "/v1/models"}) t.get(path, {}, {});
    t.get_with_query("/api/chats", {}, {});
    return t;
  }();
  return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string target(in.line());
  const std::string_view length = in.line();
  const std::string_view body_text = in.rest();

  (void)routes().area_of(target.substr(0, target.find('?')));
  (void)routes().find_get(target);
  (void)routes().find_post(target);
  (void)service::parse_content_length(length);

  json body;
  try {
    body = platform::parse_bounded_json(body_text);
  } catch (const platform::TooDeep&) {
    return 0;
  } catch (const json::exception&) {
    return 0;
  }
  if (!body.is_object()) return 0;
  namespace fields = service::fields;
  (void)fields::text(body, "prompt");
  (void)fields::trimmed(body, "chat_id");
  (void)fields::role(body);
  (void)fields::flag(body, "stream", false);
  (void)fields::number(body, "temperature", 0.7);
  (void)fields::whole(body, "max_tokens", 512);
  (void)fields::whole(body, "delta", 0);
  (void)fields::find(body, "messages");
  (void)service::to_wire_json(body);
  return 0;
}
