/*
 * Builds chat-completions requests and reads their replies. build_request() forms the URL, the
 * JSON body and the headers, and throw_status_error() maps an HTTP failure to an error type.
 * EventReader splits a streamed body into lines, keeping a partial line until its newline arrives,
 * and passes each delta's content to the callback until "[DONE]" or until the callback stops it.
 */
#include "engine/cloud_request.h"

#include <algorithm>

#include "engine/outgoing_request.h"
#include "platform/text.h"

namespace quorvel::engine::cloud {

namespace {

using json = nlohmann::ordered_json;

// The longest error detail kept from a reply body, counted in characters by utf8_prefix.
constexpr std::size_t ERROR_DETAIL_CHARS = 300;

}  // namespace

Request build_request(const Provider& provider, const std::string& base, const std::string& key,
                      const std::string& model, const std::vector<runtime::Message>& messages, const Params& params,
                      bool stream) {
  Request r;
  std::string_view root = base;
  while (!root.empty() && root.back() == '/') root.remove_suffix(1);
  r.url = std::string(root) + "/chat/completions";

  json body = json::object();
  body["model"] = model;
  json list = json::array();
  for (const runtime::Message& m : messages) list.push_back({{"role", m.role}, {"content", m.content}});
  body["messages"] = std::move(list);
  body["stream"] = stream;
  body["temperature"] = params.temperature.value_or(0.7);
  body["top_p"] = params.top_p.value_or(0.95);
  if (params.max_tokens && *params.max_tokens != 0) body["max_tokens"] = *params.max_tokens;
  if (params.reasoning_effort && !params.reasoning_effort->empty()) body["reasoning_effort"] = *params.reasoning_effort;
  if (params.frequency_penalty) body["frequency_penalty"] = *params.frequency_penalty;
  if (params.presence_penalty) body["presence_penalty"] = *params.presence_penalty;
  // Drops run after every key is set, so a key the provider refuses, such as Cerebras's penalties,
  // never reaches the body even when passed.
  for (std::string_view drop : provider.drop_params) {
    if (!drop.empty()) body.erase(std::string(drop));
  }
  // Invalid UTF-8 in the messages is replaced, so dump() does not throw.
  r.body = body.dump(-1, ' ', false, json::error_handler_t::replace);

  r.headers = {{"Content-Type", "application/json"},
               {"Authorization", "Bearer " + key},
               {"User-Agent", std::string(outgoing::BROWSER_USER_AGENT)},
               {"Accept", "application/json"}};
  for (const auto& [name, value] : provider.headers) {
    if (!name.empty()) r.headers.emplace_back(name, value);
  }
  return r;
}

void throw_status_error(long status, std::string_view body) {
  const std::string text = platform::valid_utf8(body);
  // The detail is the body made valid UTF-8, cut to 300 characters and trimmed. An empty detail
  // picks the short message.
  const std::string detail(platform::trim(platform::utf8_prefix(text, ERROR_DETAIL_CHARS)));
  const std::string code = std::to_string(status);
  if (status == 401 || status == 403) {
    throw CloudAuthError(detail.empty() ? "invalid or missing API key" : "key rejected (HTTP " + code + "): " + detail);
  }
  if (status == 429) {
    throw CloudQuota(detail.empty() ? "rate limit or quota exceeded"
                                     : "rate/quota limit (HTTP " + code + "): " + detail);
  }
  throw CloudError(detail.empty() ? "HTTP " + code : "HTTP " + code + " " + detail);
}

bool EventReader::feed(std::string_view chunk) {
  if (stopped_) return false;
  pending_.append(chunk);
  std::size_t start = 0;
  for (std::size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (!line(std::string_view(pending_).substr(start, nl - start))) {
      // Once stopped, later chunks are refused and finish() does nothing.
      stopped_ = true;
      pending_.clear();
      return false;
    }
  }
  // Keeps only the unfinished tail. For example, "data: {...}\ndata: {" leaves "data: {" for the
  // next chunk.
  pending_.erase(0, start);
  return true;
}

void EventReader::finish() {
  if (stopped_ || pending_.empty()) return;
  const std::string last = std::move(pending_);
  pending_.clear();
  if (!line(last)) stopped_ = true;
}

bool EventReader::line(std::string_view raw) {
  const std::string decoded = platform::valid_utf8(raw);
  const std::string_view l = platform::trim(decoded);
  // Lines that are not data lines, such as comments, event names and blanks, are skipped.
  if (l.substr(0, 5) != "data:") return true;
  const std::string_view payload = platform::trim(l.substr(5));
  if (payload == "[DONE]") return false;
  const json event = json::parse(payload, nullptr, false);
  if (event.is_discarded() || !event.is_object()) return true;
  const auto choices = event.find("choices");
  if (choices == event.end() || !choices->is_array() || choices->empty()) return true;
  const json& first = (*choices)[0];
  if (!first.is_object()) return true;
  const auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return true;
  const auto content = delta->find("content");
  if (content == delta->end() || !content->is_string()) return true;
  const std::string& piece = content->get_ref<const std::string&>();
  // The piece is appended to text_ before the callback runs, so text() includes the piece that
  // stopped the reading. A true from on_piece_ becomes false here, which ends the stream.
  if (piece.empty()) return true;
  text_ += piece;
  return !on_piece_(piece);
}

}  // namespace quorvel::engine::cloud
