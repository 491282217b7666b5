// The native answer form: flat objects with the text, the stop reason and
// whether the length limit cut the answer short.
#include <cmath>

#include "service/api_v1/form.h"

namespace quorvel::service::api_v1 {

namespace {

// Both whole and last report "truncated" as true exactly when the stop reason is "length".
class NativeForm : public AnswerForm {
 public:
  std::string_view id_prefix() const override { return "gen-"; }

  json whole(const AnswerHead& head, const AnswerEnd& end) const override {
    return {{"id", head.id},
            {"object", "quorvel.completion"},
            {"created", head.created},
            {"model", head.model},
            {"role", head.role},
            {"text", end.text},
            {"done", true},
            {"stop_reason", end.stop_reason},
            {"truncated", end.stop_reason == "length"},
            {"max_tokens", head.max_tokens},
            {"usage", end.usage},
            {"timings", end.timings}};
  }

  // No opening event, so the first event carries the first piece.
  std::optional<json> opening(const AnswerHead&) const override { return std::nullopt; }

  // Pieces carry only the new text in "delta", with "done" false and no stop fields.
  json piece(const AnswerHead& head, std::string_view text) const override {
    return {{"id", head.id},       {"object", "quorvel.completion.chunk"}, {"created", head.created},
            {"model", head.model}, {"delta", std::string(text)},            {"done", false}};
  }

  // The closing event has an empty delta and carries the stop reason, limits, usage and timings
  // that whole carries.
  json last(const AnswerHead& head, const AnswerEnd& end) const override {
    return {{"id", head.id},
            {"object", "quorvel.completion.chunk"},
            {"created", head.created},
            {"model", head.model},
            {"delta", ""},
            {"done", true},
            {"stop_reason", end.stop_reason},
            {"truncated", end.stop_reason == "length"},
            {"max_tokens", head.max_tokens},
            {"usage", end.usage},
            {"timings", end.timings}};
  }
};

}  // namespace

// The total is the plain sum, for example 10 + 5 gives 15; "approximate" is set to true here.
json usage_record(long long prompt_tokens, long long completion_tokens) {
  return {{"prompt_tokens", prompt_tokens},
          {"completion_tokens", completion_tokens},
          {"total_tokens", prompt_tokens + completion_tokens},
          {"approximate", true}};
}

// Rounds to two decimals: 1234.5678 ms becomes round(123456.78) = 123457, then 1234.57.
json timing_record(double ms) { return {{"total_ms", std::round(ms * 100.0) / 100.0}}; }

const AnswerForm& native_form() {
  // Built once on first call; the reference stays valid for the rest of the program.
  static const NativeForm form;
  return form;
}

}  // namespace quorvel::service::api_v1
