#pragma once
// Everything that turns a chat turn into the prompt a model completes: the
// system text of an interactive turn (the user's system prompt or ours, the
// saved memory, what the model may say about the web and the date), the
// message list with the date note on the newest user message, and the
// rendering itself, in the model's own chat template when it has a usable
// one and in a built-in layout otherwise, with the stop markers that end
// the model's turn.
//
// These functions keep no state of their own and take what they need; the
// one thing a role remembers between turns (the template source it last
// reported) is passed in by the caller. Settings are read by
// read_prompt_settings(), once per turn, so that a change made in the
// window applies to the next message.

#include <ctime>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/backend.h"
#include "runtime/generate_request.h"

namespace quorvel::engine {

// The settings prompt construction uses.
struct PromptSettings {
  std::string prompt_template = "auto";  // "builtin" never asks for the model's own template
  std::string system_prompt;             // the user's system prompt
  bool internet_enabled = false;         // the Internet switch
  std::string reasoning = "hidden";      // the configured reasoning mode
};

// The settings as the configuration holds them now ("prompt_template",
// "system_prompt", "internet_enabled", and the chat store's reasoning
// mode); values of the wrong kind count as their defaults.
PromptSettings read_prompt_settings();

// The memory entries of one scope, oldest first, as the memory store lists
// them (objects with a "text").
using MemoryLister = std::function<std::vector<nlohmann::ordered_json>(const std::string& scope)>;

// The system text of an interactive turn. Its base is `override_text`
// (the request's own system text) when it is not blank, else the user's
// system prompt when not blank, else SYSTEM_PROMPT, stripped either way.
// Then the saved facts of `scope`, followed for any scope but the default
// one by those of the default scope, one "- " line each, with the note on
// how to use them; then either the web search instructions (Internet
// switch on) or the note on the date and the lack of live web access.
// `list_memory` may be empty: no facts then.
std::string system_prompt(std::string_view override_text, const PromptSettings& settings, const std::string& scope,
                          const MemoryLister& list_memory);

// The note on the current local date and time put before the newest user
// message, for example "[For reference, the current local date and time is
// Monday, 15 June 2026, 09:05. …]"; English names whatever the locale.
std::string dateline(const std::tm& local_time);
// The note for the current local time.
std::string dateline();

// The messages of an interactive turn, from a copy of `history`. When the
// last message is the user's: `recall` (a saved chat's contents), when
// given, goes in just before it as a user message followed by the
// assistant's acknowledgement, and the message itself gets `date_note`
// and a blank line in front. Otherwise the history comes back unchanged.
std::vector<runtime::Message> prompt_messages(const std::vector<runtime::Message>& history,
                                              const std::optional<std::string>& recall, const std::string& date_note);

// The template a role last reported on the console, so that it reports
// only a change.
struct TemplateUse {
  std::string model;
  std::string source;  // "embedded" or "builtin"
};

// A rendered prompt.
struct FormattedPrompt {
  std::string prompt;              // what the model completes
  std::vector<std::string> stops;  // markers that end the model's turn
  std::string source;              // "embedded" (the model's own template) or "builtin"
  std::string key;                 // the built-in layout detected from the model name
};

// Renders `system` and `messages` for `model_name` (the model the request
// names). The model's own template is asked for first, through
// `backend->chat_template_prompt`, unless the backend is null or the
// prompt_template setting is "builtin"; a failure there is printed and the
// built-in layout used. The prompt is then finished for the reasoning
// `mode` (the configured one when none is given). When the (model, source)
// pair differs from `last_logged`, it is stored there and
// "[Quorvel] prompt template (<role>): <source>" is printed. Never throws
// for a failing template.
FormattedPrompt format_for_backend(runtime::Backend* backend, const std::string& model_name, const std::string& system,
                                   const std::vector<runtime::Message>& messages,
                                   const std::optional<std::string>& mode, const PromptSettings& settings,
                                   std::string_view role, std::optional<TemplateUse>& last_logged);

}  // namespace quorvel::engine
