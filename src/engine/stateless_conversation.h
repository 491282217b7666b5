#pragma once
// What the model sees in a stateless turn: exactly the system text and the
// messages of the request, put in the shape every prompt layout expects.

#include <string>
#include <vector>

#include "runtime/generate_request.h"

namespace quorvel::engine {

struct StatelessPrompt {
  std::string system;                      // "" when there is none
  std::vector<runtime::Message> messages;  // "user" and "assistant" only, never empty
};

// The request's `system` (stripped) and the stripped contents of its
// "system" messages, each only when not empty, joined by a blank line; the
// other messages in order, "assistant" kept and every other role (blank,
// "tool", anything) made "user", roles compared stripped and in any case.
// With no message left, a single user message holding `prompt`.
StatelessPrompt stateless_conversation(const runtime::GenerateRequest& request);

}  // namespace quorvel::engine
