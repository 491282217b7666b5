// One model pass: the prompt rendered for the model the request names, the
// model's output streamed (or taken whole) through the answer filters.

#include <chrono>
#include <utility>

#include "engine/answer_filter.h"
#include "engine/prompt_templates.h"
#include "engine/reasoning.h"
#include "engine/role_instance.h"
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

std::string RoleInstance::reasoning_for(const GenerateRequest& request, const PromptSettings& settings) {
  if (request.reasoning) {
    const std::string lower = platform::to_lower(platform::trim(*request.reasoning));
    for (const store::ReasoningMode& known : store::REASONING_MODES) {
      if (known.name == lower) return lower;
    }
  }
  return settings.reasoning;
}

std::vector<std::string> RoleInstance::stops_for(const GenerateRequest& request) const {
  if (cloud_active()) return {};
  return stop_sequences(detect_template(request.model));
}

std::string RoleInstance::stream_model(GenerateRequest& request, const std::string& system,
                                       const std::vector<Message>& messages, const PromptSettings& settings,
                                       const Emit& emit, PassStats* stats) {
  const std::string mode = reasoning_for(request, settings);
  AnswerFilter filter(stops_for(request), mode == "shown" && !cloud_active());
  std::string full;
  const auto show = [&](std::string_view text) {
    if (text.empty()) return false;
    full.append(text);
    return emit(text);
  };

  runtime::Backend& backend = model_backend(backend_.get());
  FormattedPrompt formatted =
      format_for_backend(&backend, request.model, system, messages, mode, settings, role_, last_template_);
  filter.set_stops(formatted.stops);
  request.stop = std::move(formatted.stops);
  if (prompt_opens_think(formatted.prompt)) show(filter.open_think());

  // While the filters hold everything back (reasoning that is not shown),
  // the receiver hears nothing, so it is asked now and then whether to go on.
  auto last_contact = std::chrono::steady_clock::now();
  backend.generate_stream(formatted.prompt, request, [&](std::string_view piece, bool done) {
    if (done) return false;
    const std::string_view shown = filter.feed(piece);
    const auto now = std::chrono::steady_clock::now();
    if (!shown.empty() || now - last_contact >= SILENCE_CHECK) {
      last_contact = now;
      if (shown.empty() ? emit({}) : show(shown)) return true;
    }
    return filter.hit() || must_stop(request);
  });

  show(filter.finish());
  if (stats) {
    *stats = filter.stats();
    // Pieces can merge tokens (a held-back character or marker start), so
    // the backend's own count is the one to report when it keeps one.
    if (const long long counted = backend.last_token_count(); counted >= 0) stats->raw_tokens = counted;
    // The backend cuts at the stop strings itself, so a marker on the last
    // allowed token never reaches the filter.
    if (backend.last_hit_stop()) stats->stopped_on_marker = true;
  }
  return full;
}

std::string RoleInstance::gen_model(GenerateRequest& request, const std::string& system,
                                    const std::vector<Message>& messages, const PromptSettings& settings) {
  const std::string mode = reasoning_for(request, settings);
  runtime::Backend& backend = model_backend(backend_.get());
  FormattedPrompt formatted =
      format_for_backend(&backend, request.model, system, messages, mode, settings, role_, last_template_);
  request.stop = formatted.stops;
  std::string text;
  backend.generate_stream(formatted.prompt, request, [&](std::string_view piece, bool done) {
    if (!done) text.append(piece);
    return must_stop(request);
  });
  return whole_answer(text, formatted.stops, prompt_opens_think(formatted.prompt), mode == "shown");
}

}  // namespace quorvel::engine
