/*
 * Both calls resolve the provider, read its base address from settings, build the request and post
 * it. The streamed call feeds the body into an EventReader, which hands pieces out as they arrive.
 * The whole call gathers the body and takes the message text from the first choice. post() turns
 * HTTP failures into the cloud error types and network failures into CloudError.
 */
#include "engine/cloud.h"

#include "engine/cloud_request.h"
#include "engine/outgoing_request.h"
#include "persistence/settings.h"

namespace quorvel::engine::cloud {

namespace {

// Sends `request` and passes the body of a successful reply to `on_body`.
// Throws the status's error for an HTTP failure and "network error: …" when
// the provider cannot be reached or the reply breaks off.
void post(const Request& request, std::chrono::seconds timeout, const outgoing::OnBody& on_body) {
  outgoing::Call call;
  call.url = request.url;
  call.body = request.body;
  call.headers = request.headers;
  call.timeout = timeout;
  // With an idle wait, the timeout counts the time between pieces of the reply, not the length of
  // the whole call.
  call.wait = outgoing::Wait::idle;
  try {
    const outgoing::Outcome outcome = outgoing::send(call, on_body);
    // A status of 400 or above throws here once send() returns, and the error body's text becomes
    // the detail.
    if (outcome.head.status >= 400) throw_status_error(outcome.head.status, outcome.error_body);
  } catch (const outgoing::NetworkError& e) {
    throw CloudError(std::string("network error: ") + e.what());
  }
}

std::string base_of(const Provider& provider) { return store::read(*provider.base); }

}  // namespace

std::string chat_stream(std::string_view provider, const std::string& key, const std::string& model,
                        const std::vector<runtime::Message>& messages, const Params& params, const OnPiece& on_piece,
                        const Timeouts& timeouts) {
  const Provider& p = resolve(provider);
  const Request request = build_request(p, base_of(p), key, model, messages, params, true);
  EventReader reader(on_piece);
  post(request, timeouts.stream, [&reader](std::string_view chunk) { return reader.feed(chunk); });
  // Handles a last line that arrived without a closing newline, before the stream ended.
  reader.finish();
  return reader.text();
}

std::string chat(std::string_view provider, const std::string& key, const std::string& model,
                 const std::vector<runtime::Message>& messages, const Params& params, const Timeouts& timeouts) {
  const Provider& p = resolve(provider);
  const Request request = build_request(p, base_of(p), key, model, messages, params, false);
  std::string body;
  post(request, timeouts.whole, [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) throw CloudError("the provider's reply is not JSON");
  // A valid JSON reply that lacks a string at choices[0].message.content yields an empty answer,
  // not an error.
  if (!reply.is_object()) return "";
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return "";
  const nlohmann::json& first = (*choices)[0];
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return "";
  const auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>() : "";
}

}  // namespace quorvel::engine::cloud
