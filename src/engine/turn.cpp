// A chat turn from request to finished answer: the interactive turn that
// keeps and saves the conversation, and the stateless turn that touches
// nothing.

#include <exception>
#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/turn.h"

#include "engine/stateless_conversation.h"
#include "engine/turn_failure.h"
#include "platform/console.h"
#include "platform/text.h"

namespace quorvel::engine {

using runtime::GenerateRequest;
using runtime::Message;
using runtime::StreamCallback;

namespace {

// A double keeps sub-millisecond precision.
double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Progress notes go to a streaming client only; they are never part of the
// answer.
void send_note(const GenerateRequest& request, const StreamCallback& on_piece, const std::string& note) {
  if (request.stream && on_piece) on_piece(note, false);
}

}  // namespace

Turn::Turn(const TurnSlot& slot, GenerateRequest request, std::shared_ptr<HostedModel> hosted)
    : slot_(slot), request_(std::move(request)), hosted_(std::move(hosted)) {}

GenerateResponse Turn::run(const StreamCallback& on_piece, Clock::time_point start) {
  // A stateless request never touches the slot's conversation; every other request takes the
  // interactive path.
  return request_.stateless ? stateless(on_piece, start) : interactive(on_piece, start);
}

std::optional<Recall> Turn::recall(const StreamCallback& on_piece) {
  // Only std::exception is caught; if lookup fails, the turn goes on without recall.
  try {
    std::optional<Recall> recall = slot_.sources.find_recall(request_.prompt);
    if (!recall) return std::nullopt;
    platform::print_line("[Quorvel] recall: detected target \"" + recall->target + "\"");
    // An unmatched recall is still returned, so the caller can put its block into the system text.
    if (recall->matched) {
      platform::print_line("[Quorvel] recall: matched chat \"" + recall->label + "\" (" +
                           std::to_string(recall->msg_count) + " messages)");
      send_note(request_, on_piece, "\U0001F4C2 Reading your \"" + recall->label + "\" chat\u2026\n\n");
    } else {
      platform::print_line("[Quorvel] recall: no chat matched \"" + recall->target + "\"");
      send_note(request_, on_piece, "\U0001F4C2 Looking for a chat named \"" + recall->target + "\"\u2026\n\n");
    }
    return recall;
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] recall skipped (error): ") + e.what());
    return std::nullopt;
  }
}

GenerateResponse Turn::interactive(const StreamCallback& on_piece, Clock::time_point start) {
  TurnSources& sources = slot_.sources;
  Conversation& conversation = slot_.conversation;
  GenerateResponse out;
  out.model = request_.model;

  // The prompt enters the conversation before any model call, so a failure must undo it through
  // fail() with this same handle.
  const Conversation::Turn kept = conversation.begin_turn(request_.prompt, request_.continue_last);
  // A turn that continues the last answer skips recall, and with it the recall notes.
  const std::optional<Recall> recall = kept.continuing ? std::nullopt : this->recall(on_piece);

  std::string answer;
  try {
    settings_ = read_prompt_settings();
    // Web search needs both the setting and an available search source.
    settings_.internet_enabled = settings_.internet_enabled && sources.web_search_available();

    // The request's own system text stands for this turn only.
    std::string system = system_prompt(platform::trim(request_.system), settings_, slot_.scope, sources.saved_memory());
    std::vector<Message> messages;
    // A matched recall's block goes among the messages; an unmatched one only extends the system
    // text.
    if (recall && recall->matched) {
      messages = prompt_messages(conversation.messages(), recall->block, dateline());
    } else {
      if (recall) system += "\n\n" + recall->block;
      messages = prompt_messages(conversation.messages(), std::nullopt, dateline());
    }

    // What the client has received: in an interactive turn a client that
    // has gone stops the model, and the answer is kept as far as it got.
    bool client_gone = false;
    std::string received;
    // Returns true to stop the model. Once the client reports it is gone, no further piece is sent
    // and `received` holds exactly what it accepted. Without a callback, the pass runs to the end.
    const Emit to_client = [&](std::string_view text) {
      if (!on_piece) return false;
      if (!client_gone) client_gone = on_piece(text, false);
      if (!client_gone) received.append(text);
      return client_gone;
    };

    std::optional<std::string> searched;
    // Search is tried only for streaming turns with no recall, matched or not.
    if (settings_.internet_enabled && request_.stream && !recall) {
      const SearchTurn search{request_, system, messages,
                              [&](const std::string& s, const std::vector<Message>& m, const Emit& emit) {
                                return stream_model(s, m, emit);
                              },
                              [&](std::string_view text) {
                                // The search pass stops on the role's stop request, and otherwise
                                // on whatever the client's callback returns.
                                if (must_stop()) return true;
                                return on_piece ? on_piece(text, false) : false;
                              }};
      searched = sources.answer_with_search(search);
      if (searched && on_piece) on_piece("", true);
    }

    // When the search gives no answer, the turn falls through to an ordinary pass.
    if (searched) {
      answer = std::move(*searched);
    } else if (request_.stream) {
      PassStats stats;
      answer = stream_model(system, messages, to_client, &stats);
      out.tokens = stats.raw_tokens;
      // If the client left, the kept answer is cut to what it received, and no end marker is sent.
      if (client_gone) {
        answer = std::move(received);
      } else if (on_piece) {
        on_piece("", true);
      }
    } else {
      answer = gen_model(system, messages);
    }
  } catch (const std::exception& e) {
    return fail(e, kept, on_piece, std::move(out), start);
  } catch (...) {
    // Non-standard exceptions are wrapped so fail() can still produce a message.
    return fail(std::runtime_error("unknown error"), kept, on_piece, std::move(out), start);
  }

  // The answer is kept only after success. A save failure is logged, and the answer is still
  // returned.
  conversation.keep_answer(kept, answer);
  try {
    conversation.save(slot_.model);
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] Chat save failed: ") + e.what());
  }

  out.response = std::move(answer);
  out.ms = elapsed_ms(start);
  return out;
}

GenerateResponse Turn::fail(const std::exception& error, const Conversation::Turn& kept,
                            const StreamCallback& on_piece, GenerateResponse out, Clock::time_point start) {
  // Removes the prompt that begin_turn added, so a failed turn leaves no unanswered message
  // behind.
  slot_.conversation.take_back(kept);
  out.response = friendly_error(error);
  out.tokens = 0;
  platform::print_line(std::string("[Quorvel] Generation error: ") + error.what());
  if (on_piece) {
    // The client may be gone already; the turn still ends with its answer.
    try {
      // The error sentence goes out as an ordinary piece, followed by the end marker.
      on_piece(out.response, false);
      on_piece("", true);
    } catch (...) {
    }
  }
  out.ms = elapsed_ms(start);
  return out;
}

GenerateResponse Turn::stateless(const StreamCallback& on_piece, Clock::time_point start) {
  // Built from the request alone; the slot's conversation is neither read nor written.
  const StatelessPrompt conversation = stateless_conversation(request_);
  settings_ = read_prompt_settings();

  // Unlike the interactive turn, nothing here is caught, so a failure reaches the caller.
  PassStats stats;
  GenerateResponse out;
  out.model = request_.model;
  if (request_.stream) {
    out.response = stream_model(
        conversation.system, conversation.messages,
        [&](std::string_view text) { return on_piece && !text.empty() ? on_piece(text, false) : false; }, &stats);
    if (on_piece) on_piece("", true);
  } else {
    // The streaming path even so: it counts the pieces and sees the markers
    // that decide the stop reason.
    out.response = stream_model(
        conversation.system, conversation.messages, [](std::string_view) { return false; }, &stats);
  }

  // A max_tokens of 0 or below means no limit. Example: max_tokens 64 with 64 raw tokens and no
  // stop marker gives "length"; 40 tokens, or 64 ending on a marker, gives "stop".
  const long long limit = request_.max_tokens > 0 ? request_.max_tokens : 0;
  out.tokens = stats.raw_tokens;
  out.stop_reason = limit > 0 && stats.raw_tokens >= limit && !stats.stopped_on_marker ? "length" : "stop";
  out.ms = elapsed_ms(start);
  return out;
}

}  // namespace quorvel::engine
