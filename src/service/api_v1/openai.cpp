// OpenAI's chat-completion and text-completion forms, as its client
// libraries read them: the answer in "choices", the end in "finish_reason".
#include "service/api_v1/form.h"

namespace quorvel::service::api_v1 {

namespace {

// The four fields every chat and text completion object starts with; only "object" differs between
// them.
json head_fields(const AnswerHead& head, std::string_view object) {
  return {{"id", head.id}, {"object", object}, {"created", head.created}, {"model", head.model}};
}

// Always a single choice at index 0; the whole answer's message has role "assistant".
class ChatCompletionForm : public AnswerForm {
 public:
  std::string_view id_prefix() const override { return "chatcmpl-"; }

  json whole(const AnswerHead& head, const AnswerEnd& end) const override {
    json out = head_fields(head, "chat.completion");
    out["choices"] = json::array({{{"index", 0},
                                   {"message", {{"role", "assistant"}, {"content", end.text}}},
                                   {"finish_reason", end.stop_reason}}});
    out["usage"] = end.usage;
    out["timings"] = end.timings;
    return out;
  }

  std::optional<json> opening(const AnswerHead& head) const override {
    // The first streamed chunk names the assistant role, with no content and a null finish_reason.
    return chunk(head, {{"role", "assistant"}}, nullptr);
  }

  json piece(const AnswerHead& head, std::string_view text) const override {
    // Each piece sends only its new text in "delta.content".
    return chunk(head, {{"content", std::string(text)}}, nullptr);
  }

  json last(const AnswerHead& head, const AnswerEnd& end) const override {
    // The final chunk has an empty delta and the finish reason; usage and timings are added on top
    // of the chunk.
    json out = chunk(head, json::object(), end.stop_reason);
    out["usage"] = end.usage;
    out["timings"] = end.timings;
    return out;
  }

 private:
  // Wraps a delta and finish reason in a chat.completion.chunk with one choice at index 0.
  static json chunk(const AnswerHead& head, json delta, json finish_reason) {
    json out = head_fields(head, "chat.completion.chunk");
    out["choices"] =
        json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish_reason)}}});
    return out;
  }
};

// Streamed pieces use the same "text_completion" object name as the whole answer, and "logprobs"
// appears only in the whole one, set to null.
class TextCompletionForm : public AnswerForm {
 public:
  std::string_view id_prefix() const override { return "cmpl-"; }

  json whole(const AnswerHead& head, const AnswerEnd& end) const override {
    json out = head_fields(head, "text_completion");
    out["choices"] = json::array(
        {{{"index", 0}, {"text", end.text}, {"logprobs", nullptr}, {"finish_reason", end.stop_reason}}});
    out["usage"] = end.usage;
    out["timings"] = end.timings;
    return out;
  }

  // No opening event; the first event is the first piece.
  std::optional<json> opening(const AnswerHead&) const override { return std::nullopt; }

  json piece(const AnswerHead& head, std::string_view text) const override {
    json out = head_fields(head, "text_completion");
    // Every piece has a null finish_reason; only the last event sets one.
    out["choices"] = json::array({{{"index", 0}, {"text", std::string(text)}, {"finish_reason", nullptr}}});
    return out;
  }

  json last(const AnswerHead& head, const AnswerEnd& end) const override {
    json out = head_fields(head, "text_completion");
    // The closing event has empty text, so clients that concatenate the text are unaffected by it.
    out["choices"] = json::array({{{"index", 0}, {"text", ""}, {"finish_reason", end.stop_reason}}});
    out["usage"] = end.usage;
    out["timings"] = end.timings;
    return out;
  }
};

}  // namespace

const AnswerForm& chat_completion_form() {
  // Function-local static built once; every caller shares the same stateless object.
  static const ChatCompletionForm form;
  return form;
}

const AnswerForm& text_completion_form() {
  static const TextCompletionForm form;
  return form;
}

}  // namespace quorvel::service::api_v1
