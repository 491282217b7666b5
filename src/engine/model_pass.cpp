// One model pass: the prompt rendered for the model the request names, the
// model's output streamed (or taken whole) through the answer filters; or
// the same pass by a hosted model, which renders its own prompt.

#include <chrono>
#include <utility>

#include "engine/answer_filter.h"
#include "engine/prompt_templates.h"
#include "engine/reasoning.h"
#include "engine/stream_filters.h"
#include "engine/turn.h"
#include "persistence/chat_settings.h"
#include "platform/text.h"

namespace quorvel::engine {

using runtime::GenerateRequest;
using runtime::Message;

namespace {

// How long a pass may go without a word to its receiver.
constexpr std::chrono::milliseconds SILENCE_CHECK{250};

runtime::Backend& model_backend(runtime::Backend* backend) {
  if (!backend) throw runtime::BackendError("No model loaded");
  return *backend;
}

}  // namespace

std::string Turn::reasoning() const {
  if (request_.reasoning) {
    const std::string lower = platform::to_lower(platform::trim(*request_.reasoning));
    for (const store::ReasoningMode& known : store::REASONING_MODES) {
      if (known.name == lower) return lower;
    }
  }
  return settings_.reasoning;
}

std::string Turn::stream_model(const std::string& system, const std::vector<Message>& messages, const Emit& emit,
                               PassStats* stats) {
  const std::string mode = reasoning();
  // A hosted model ends its own turn and its reasoning is never shown; a
  // local pass starts with the markers of the layout its name suggests.
  AnswerFilter filter(hosted_ ? std::vector<std::string>{} : stop_sequences(detect_template(request_.model)),
                      mode == "shown" && !hosted_);
  std::string full;
  const auto show = [&](std::string_view text) {
    if (text.empty()) return false;
    full.append(text);
    return emit(text);
  };

  // While the filters hold everything back (reasoning that is not shown),
  // the receiver hears nothing, so it is asked now and then whether to go on.
  auto last_contact = std::chrono::steady_clock::now();
  const auto step = [&](std::string_view piece) {
    const std::string_view shown = filter.feed(piece);
    const auto now = std::chrono::steady_clock::now();
    if (!shown.empty() || now - last_contact >= SILENCE_CHECK) {
      last_contact = now;
      if (shown.empty() ? emit({}) : show(shown)) return true;
    }
    return filter.hit() || must_stop();
  };

  runtime::Backend* backend = nullptr;
  if (hosted_) {
    hosted_->stream(system, messages, request_, step);
  } else {
    backend = &model_backend(slot_.backend);
    FormattedPrompt formatted = format_for_backend(backend, request_.model, system, messages, mode, settings_,
                                                   slot_.role, slot_.last_template);
    filter.set_stops(formatted.stops);
    request_.stop = std::move(formatted.stops);
    if (prompt_opens_think(formatted.prompt)) show(filter.open_think());
    backend->generate_stream(formatted.prompt, request_, [&](std::string_view piece, bool done) {
      return done ? false : step(piece);
    });
  }

  show(filter.finish());
  if (stats) {
    *stats = filter.stats();
    if (backend) {
      // Pieces can merge tokens (a held-back character or marker start), so
      // the backend's own count is the one to report when it keeps one.
      if (const long long counted = backend->last_token_count(); counted >= 0) stats->raw_tokens = counted;
      // The backend cuts at the stop strings itself, so a marker on the last
      // allowed token never reaches the filter.
      if (backend->last_hit_stop()) stats->stopped_on_marker = true;
    }
  }
  return full;
}

std::string Turn::gen_model(const std::string& system, const std::vector<Message>& messages) {
  if (hosted_) return strip_think(hosted_->complete(system, messages, request_));
  const std::string mode = reasoning();
  runtime::Backend& backend = model_backend(slot_.backend);
  FormattedPrompt formatted = format_for_backend(&backend, request_.model, system, messages, mode, settings_,
                                                 slot_.role, slot_.last_template);
  request_.stop = formatted.stops;
  std::string text;
  backend.generate_stream(formatted.prompt, request_, [&](std::string_view piece, bool done) {
    if (!done) text.append(piece);
    return must_stop();
  });
  return whole_answer(text, formatted.stops, prompt_opens_think(formatted.prompt), mode == "shown");
}

}  // namespace quorvel::engine
