// The public API's reading of a generation request: the announced length or
// the chunked body, the body as one JSON object, its conversation and the
// engine request built from it; a refusal is answered in the API's
// envelope. The first byte picks the framing and the route, the first line
// is the Content-Length value, the rest the body.

#include <cpp-httplib/httplib.h>

#include "fuzz_input.h"
#include "service/api_v1/body.h"
#include "service/api_v1/error.h"
#include "service/api_v1/request.h"
#include "service/http_frame.h"
#include "service/json_wire.h"

using namespace quorvel;
using namespace quorvel::service::api_v1;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // build_request falls back on the configuration, so there is one.
  fuzz::load_stores();
  fuzz::Input in(data, size);
  const std::uint8_t choice = in.byte();
  const std::string length(in.line());
  const std::string body_text(in.rest());

  httplib::Request raw;
  raw.method = "POST";
  raw.target = "/v1/chat/completions";
  if (choice & 1) raw.set_header("Transfer-Encoding", "chunked");
  if (choice & 2) raw.set_header("Content-Length", length);
  const auto read = (choice & 4)   ? service::Request::BodyRead::Short
                    : (choice & 8) ? service::Request::BodyRead::TooLarge
                                   : service::Request::BodyRead::Complete;
  service::Request request(raw);
  request.set_body_reader([&body_text, read](std::string& body) {
    body = body_text;
    return read;
  });

  try {
    const json body = read_json_body(request);
    Dialogue dialogue;
    switch ((choice >> 4) & 3) {
      case 0: dialogue = generate_dialogue(body); break;
      case 1: dialogue = chat_dialogue(body); break;
      case 2: dialogue = chat_completion_dialogue(body); break;
      default: dialogue = completion_dialogue(body); break;
    }
    if (dialogue.messages.empty()) std::abort();
    const engine::GenerateRequest built = build_request(body, std::move(dialogue), "model", "default", choice & 64);
    (void)approx_prompt_tokens(built);
    (void)trimmed_field(body, "model");
    (void)service::to_wire_json(body);
  } catch (const ApiError& e) {
    (void)service::to_wire_json(error_envelope(e));
  }
  return 0;
}
