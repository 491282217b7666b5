#pragma once
// The shape of a generation answer. One generation runs the same way for
// every route; only the JSON it is answered in differs: the native form, or
// OpenAI's chat-completion or text-completion form. Each form builds the
// whole answer, or the events of a streamed one.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::service::api_v1 {

using json = nlohmann::ordered_json;

// What every event of one answer shares.
struct AnswerHead {
  std::string id;         // the form's id prefix and 24 hexadecimal digits
  long long created = 0;  // seconds since the Unix epoch
  std::string model;
  std::string role;
  int max_tokens = 0;     // the answer length limit used
};

// How the answer ended.
struct AnswerEnd {
  std::string text;         // the whole answer
  std::string stop_reason;  // "stop", or "length" when the limit ended it
  json usage;               // usage_record()
  json timings;             // timing_record()
};

class AnswerForm {
 public:
  virtual ~AnswerForm() = default;
  // "gen-", "chatcmpl-" or "cmpl-".
  virtual std::string_view id_prefix() const = 0;
  // The answer of a generation that was not streamed.
  virtual json whole(const AnswerHead& head, const AnswerEnd& end) const = 0;
  // The event sent before the first piece, when the form has one.
  virtual std::optional<json> opening(const AnswerHead& head) const = 0;
  // The event carrying one piece of text.
  virtual json piece(const AnswerHead& head, std::string_view text) const = 0;
  // The last event before "[DONE]".
  virtual json last(const AnswerHead& head, const AnswerEnd& end) const = 0;
};

// {"prompt_tokens", "completion_tokens", "total_tokens" (their sum), "approximate": true}.
json usage_record(long long prompt_tokens, long long completion_tokens);

// {"total_ms": ms rounded to 2 decimals}.
json timing_record(double ms);

// The native form (/v1/generate, /v1/chat): "quorvel.completion" objects.
const AnswerForm& native_form();
// OpenAI's chat completions (/v1/chat/completions).
const AnswerForm& chat_completion_form();
// OpenAI's text completions (/v1/completions).
const AnswerForm& text_completion_form();

}  // namespace quorvel::service::api_v1
