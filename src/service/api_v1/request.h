#pragma once
// What a public-API generation request asks for: its conversation, checked
// and split into system text and turns, and the engine request built from
// it with the sampling values, preset, answer length and reasoning mode.

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/generate_request.h"
#include "platform/loose_json.h"

namespace quorvel::service::api_v1 {

using json = nlohmann::ordered_json;

// The conversation a request hands the model: the system text and the
// user/assistant turns, oldest first (never empty).
struct Dialogue {
  std::string system;
  std::vector<engine::Message> messages;
};

// A "messages" array, checked: roles trimmed and lower-cased ("user" when
// missing or empty), content arrays flattened to the "text" of their object
// parts. Splits off the "system" messages. Throws ApiError 400 (param
// "messages") for anything but a non-empty array of objects with a known
// role and text content, and when no turn but system ones is left.
struct SplitMessages {
  std::vector<std::string> system;         // contents of the system messages, in order
  std::vector<engine::Message> messages;  // every other message, in order
};
SplitMessages normalise_messages(const json& messages);

// The dialogue of each generation route; each throws ApiError 400 for a
// missing or blank "prompt" (param "prompt") or bad "messages".
// /v1/generate: the body's "system" and one user message, the prompt.
Dialogue generate_dialogue(const json& body);
// /v1/chat: the non-blank system messages joined by a blank line, then the
// body's "system", trimmed, after another blank line.
Dialogue chat_dialogue(const json& body);
// /v1/chat/completions: the system messages as for /v1/chat; the body's
// "system" is not read.
Dialogue chat_completion_dialogue(const json& body);
// /v1/completions: no system text; the prompt (an array joined by line
// feeds) as one user message.
Dialogue completion_dialogue(const json& body);

// The engine request for `dialogue`: sampling values from the body, else
// from its "preset", else from the configuration; the answer length from
// "max_tokens" (or "max_completion_tokens"), else `api_max_tokens`; the
// reasoning mode when given. Always stateless. Throws ApiError 400 for an
// unknown preset, a value that is not a number, an answer length that is not
// a whole number above zero, or an unknown reasoning mode.
engine::GenerateRequest build_request(const json& body, Dialogue dialogue, const std::string& model,
                                       const std::string& role, bool stream);

// The token estimate of a text: its characters (code points) divided by 4,
// rounded down.
long long approx_tokens(std::string_view text);

// The estimate of what the model is given: the system text followed directly
// by every message's content.
long long approx_prompt_tokens(const engine::GenerateRequest& request);

// JSON truthiness as a loosely typed client means it (platform/loose_json.h).
using platform::truthy;

}  // namespace quorvel::service::api_v1
