// A chat turn from request to finished answer: the interactive turn that
// keeps and saves the conversation, and the stateless turn that touches
// nothing.

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/role_instance.h"
#include "engine/stateless_conversation.h"
#include "engine/turn_failure.h"
#include "platform/console.h"
#include "platform/text.h"

namespace quorvel::engine {

using runtime::GenerateRequest;
using runtime::Message;
using runtime::StreamCallback;

namespace {

// The answer given when there is neither a hosted model nor a local backend with a loaded model.
constexpr const char* NO_MODEL = "No model loaded";

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Progress notes go to a streaming client only; they are never part of the
// answer.
void send_note(const GenerateRequest& request, const StreamCallback& on_piece, const std::string& note) {
  // The final flag is false because a note is never the end of the stream.
  if (request.stream && on_piece) on_piece(note, false);
}

}  // namespace

GenerateResponse RoleInstance::generate(GenerateRequest request, const StreamCallback& on_piece,
                                        Clock::time_point start) {
  std::lock_guard role(lock_);
  // Only interactive requests replace the system override, and it stays on the role for later
  // turns; a stateless request leaves it as it was.
  if (!request.stateless) system_override_ = std::string(platform::trim(request.system));

  // The hosted model is fetched once per call; a hosted model alone is enough to answer, even with
  // no local backend.
  const std::shared_ptr<HostedModel> hosted = options_.sources().hosted_model();
  if (!hosted && (!backend_ || !loaded_model())) {
    GenerateResponse none;
    none.model = request.model;
    none.response = NO_MODEL;
    return none;
  }
  return request.stateless ? generate_stateless(request, hosted.get(), on_piece, start)
                           : generate_interactive(request, hosted.get(), on_piece, start);
}

// Any error while looking up recall is logged and the turn goes on without recall.
std::optional<Recall> RoleInstance::recall_for(const GenerateRequest& request, const StreamCallback& on_piece) {
  try {
    std::optional<Recall> recall = options_.sources().find_recall(request.prompt);
    if (!recall) return std::nullopt;
    platform::print_line("[Quorvel] recall: detected target \"" + recall->target + "\"");
    if (recall->matched) {
      platform::print_line("[Quorvel] recall: matched chat \"" + recall->label + "\" (" +
                           std::to_string(recall->msg_count) + " messages)");
      send_note(request, on_piece, "\U0001F4C2 Reading your \"" + recall->label + "\" chat\u2026\n\n");
    } else {
      platform::print_line("[Quorvel] recall: no chat matched \"" + recall->target + "\"");
      send_note(request, on_piece, "\U0001F4C2 Looking for a chat named \"" + recall->target + "\"\u2026\n\n");
    }
    return recall;
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] recall skipped (error): ") + e.what());
    return std::nullopt;
  }
}

GenerateResponse RoleInstance::generate_interactive(GenerateRequest& request, HostedModel* hosted,
                                                    const StreamCallback& on_piece, Clock::time_point start) {
  TurnSources& sources = options_.sources();
  GenerateResponse out;
  out.model = request.model;

  const Conversation::Turn kept = conversation_.begin_turn(request.prompt, request.continue_last);
  // A continuing turn never looks up recall.
  const std::optional<Recall> recall = kept.continuing ? std::nullopt : recall_for(request, on_piece);

  std::string answer;
  try {
    // Read once: a setting changed mid-turn applies from the next turn.
    PromptSettings settings = read_prompt_settings();
    settings.internet_enabled = settings.internet_enabled && sources.web_search_available();

    std::string system = system_prompt(system_override_, settings, scope_, sources.saved_memory());
    std::vector<Message> messages;
    // A matched recall's block goes into the message list. An unmatched recall's block, which is a
    // note about the failed lookup, is appended to the system prompt instead.
    if (recall && recall->matched) {
      messages = prompt_messages(conversation_.messages(), recall->block, dateline());
    } else {
      if (recall) system += "\n\n" + recall->block;
      messages = prompt_messages(conversation_.messages(), std::nullopt, dateline());
    }
    const TurnContext pass{request, settings, hosted};

    // What the client has received: in an interactive turn a client that
    // has gone stops the model, and the answer is kept as far as it got.
    bool client_gone = false;
    std::string received;
    // A return of true stops the model. Once the client reports it is gone, no later piece is
    // sent, and received holds only what the client actually got. With no callback the function
    // returns false, so the model runs to the end.
    const Emit to_client = [&](std::string_view text) {
      if (!on_piece) return false;
      if (!client_gone) client_gone = on_piece(text, false);
      if (!client_gone) received.append(text);
      return client_gone;
    };

    std::optional<std::string> searched;
    // Search is tried only for streaming turns with no recall at all, matched or not; when it
    // yields nothing, the turn falls back to the plain model below.
    if (settings.internet_enabled && request.stream && !recall) {
      const SearchTurn search{request, system, messages,
                              [&](const std::string& s, const std::vector<Message>& m, const Emit& emit) {
                                return stream_model(pass, s, m, emit);
                              },
                              [&](std::string_view text) { return on_piece ? on_piece(text, false) : false; }};
      searched = sources.answer_with_search(search);
      if (searched && on_piece) on_piece("", true);
    }

    if (searched) {
      answer = std::move(*searched);
    } else if (request.stream) {
      PassStats stats;
      // Tokens are counted only on this path; searched and non-streaming answers report 0.
      answer = stream_model(pass, system, messages, to_client, &stats);
      out.tokens = stats.raw_tokens;
      if (client_gone) {
        // The kept answer is what reached the client, not the model's full output.
        answer = std::move(received);
      } else if (on_piece) {
        on_piece("", true);
      }
    } else {
      answer = gen_model(pass, system, messages);
    }
  } catch (const std::exception& e) {
    // Both handlers go through fail_turn, which takes the prompt back out, so nothing is kept or
    // saved for a failed turn.
    return fail_turn(e, kept, on_piece, std::move(out), start);
  } catch (...) {
    return fail_turn(std::runtime_error("unknown error"), kept, on_piece, std::move(out), start);
  }

  // The answer is kept even when the save below fails; the failure is only logged.
  conversation_.keep_answer(kept, answer);
  try {
    // With no local model loaded, as when a hosted model answered, the chat is saved with an empty
    // model name.
    conversation_.save(loaded_model().value_or(""));
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] Chat save failed: ") + e.what());
  }

  out.response = std::move(answer);
  out.ms = elapsed_ms(start);
  return out;
}

GenerateResponse RoleInstance::fail_turn(const std::exception& error, const Conversation::Turn& kept,
                                         const StreamCallback& on_piece, GenerateResponse out,
                                         Clock::time_point start) {
  // The prompt is removed only if it is still the last message.
  conversation_.take_back(kept);
  out.response = friendly_error(error);
  // Any count from the failed pass is discarded.
  out.tokens = 0;
  platform::print_line(std::string("[Quorvel] Generation error: ") + error.what());
  if (on_piece) {
    // The client may be gone already; the turn still ends with its answer.
    try {
      // Errors thrown by the callback are swallowed so the response is still returned.
      on_piece(out.response, false);
      on_piece("", true);
    } catch (...) {
    }
  }
  out.ms = elapsed_ms(start);
  return out;
}

GenerateResponse RoleInstance::generate_stateless(GenerateRequest& request, HostedModel* hosted,
                                                  const StreamCallback& on_piece, Clock::time_point start) {
  // The stateless path reads and writes neither conversation_ nor system_override_.
  const StatelessPrompt conversation = stateless_conversation(request);
  const PromptSettings settings = read_prompt_settings();
  const TurnContext turn{request, settings, hosted};

  PassStats stats;
  GenerateResponse out;
  out.model = request.model;
  if (request.stream) {
    out.response = stream_model(
        turn, conversation.system, conversation.messages,
        [&](std::string_view text) { return on_piece && !text.empty() ? on_piece(text, false) : false; }, &stats);
    if (on_piece) on_piece("", true);
  } else {
    // The streaming path even so: it counts the pieces and sees the markers
    // that decide the stop reason.
    out.response = stream_model(
        turn, conversation.system, conversation.messages, [](std::string_view) { return false; }, &stats);
  }

  // A non-positive max_tokens means no limit. With max_tokens 256, 256 raw tokens and no stop
  // marker the reason is "length"; with 120 tokens, or with the marker seen, it is "stop".
  const long long limit = request.max_tokens > 0 ? request.max_tokens : 0;
  out.tokens = stats.raw_tokens;
  out.stop_reason = limit > 0 && stats.raw_tokens >= limit && !stats.stopped_on_marker ? "length" : "stop";
  out.ms = elapsed_ms(start);
  return out;
}

}  // namespace quorvel::engine
