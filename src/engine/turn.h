#pragma once
// One chat turn of a role, from request to finished answer: the interactive
// turn that works on the role's conversation and draws on the turn sources,
// and the stateless turn that touches nothing (RoleInstance::generate says
// what each promises). A Turn lives for one generate() call, on the thread
// that asked, while that role's lock is held; what it uses of its role
// comes in a TurnSlot.

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/answer_filter.h"
#include "engine/conversation.h"
#include "engine/generate_response.h"
#include "engine/prompt_builder.h"
#include "engine/turn_sources.h"
#include "runtime/backend.h"
#include "runtime/generate_request.h"

namespace quorvel::engine {

// What a turn uses of its role.
struct TurnSlot {
  const std::string& role;                      // for console lines
  const std::string& scope;                     // whose saved facts the system text offers
  runtime::Backend* backend;                    // the local model's backend; null without one
  std::string model;                            // the loaded model, "" when none
  Conversation& conversation;                   // what an interactive turn continues and saves
  TurnSources& sources;                         // what it draws on besides the model
  std::optional<TemplateUse>& last_template;    // the prompt template last reported, kept between turns
  const std::atomic<bool>& stop_requested;      // while set, an interactive turn stops at the next piece
};

class Turn {
 public:
  using Clock = std::chrono::steady_clock;

  // A turn of `request` answered by `hosted`, or by the slot's loaded model
  // when null (the caller has made sure one of them is there).
  Turn(const TurnSlot& slot, runtime::GenerateRequest request, std::shared_ptr<HostedModel> hosted);

  // Runs the turn; `start` is when the request arrived.
  GenerateResponse run(const runtime::StreamCallback& on_piece, Clock::time_point start);

 private:
  GenerateResponse interactive(const runtime::StreamCallback& on_piece, Clock::time_point start);
  GenerateResponse stateless(const runtime::StreamCallback& on_piece, Clock::time_point start);

  // The recall the message asks for, announced on the console and to a
  // streaming client; none when there is none or finding it failed.
  std::optional<Recall> recall(const runtime::StreamCallback& on_piece);

  // Ends an interactive turn that failed: takes its message back out of
  // the conversation, and sends and returns the sentence for `error`.
  GenerateResponse fail(const std::exception& error, const Conversation::Turn& kept,
                        const runtime::StreamCallback& on_piece, GenerateResponse out, Clock::time_point start);

  // One streamed pass over `system` and `messages`, by the hosted model or
  // locally, where the prompt is rendered for the request's model (its
  // stop markers written into the request's `stop`); every piece goes
  // through an AnswerFilter and what it shows to `emit`. Returns the shown
  // text; fills `stats` when given.
  std::string stream_model(const std::string& system, const std::vector<runtime::Message>& messages,
                           const Emit& emit, PassStats* stats = nullptr);

  // One whole-text pass, filtered by whole_answer() (a hosted model's
  // answer only loses its reasoning).
  std::string gen_model(const std::string& system, const std::vector<runtime::Message>& messages);

  // The request's reasoning mode when it names one (any case, blanks
  // around), else the configured one.
  std::string reasoning() const;

  // True while an interactive turn must stop.
  bool must_stop() const { return !request_.stateless && slot_.stop_requested; }

  TurnSlot slot_;
  runtime::GenerateRequest request_;
  std::shared_ptr<HostedModel> hosted_;
  PromptSettings settings_;  // read once per turn: a change applies from the next one
};

}  // namespace quorvel::engine
