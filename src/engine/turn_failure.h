#pragma once
// What the user reads when an interactive turn fails: the window shows it
// in place of the answer, so it says what to do rather than what broke.

#include <exception>
#include <string>

namespace quorvel::engine {

// The sentence for a conversation too long for the loaded model.
inline constexpr const char* CONTEXT_TOO_LONG =
    "That input is too long for this model's context window. Try a shorter message, or load a model with a larger "
    "context.";

// CONTEXT_TOO_LONG when the error's text, lower-cased, mentions the
// context, n_ctx, "exceed" or a token (the usual ways a runtime says the
// conversation no longer fits); otherwise "Generation error: " followed by
// the error's text.
std::string friendly_error(const std::exception& error);

}  // namespace quorvel::engine
