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

// The sentences for a cloud provider that refused the key, and one that
// reported its rate or quota limit.
inline constexpr const char* CLOUD_KEY_REJECTED =
    "Cloud request rejected \u2014 check the API key for your selected provider in Settings.";
inline constexpr const char* CLOUD_RATE_LIMITED =
    "The cloud provider reported a rate-limit or quota limit. Wait a moment, or check your plan.";

// For a cloud error: the sentence for its kind, or "Cloud request failed: "
// followed by its text. Otherwise CONTEXT_TOO_LONG when the error's text,
// lower-cased, mentions the context, n_ctx, "exceed" or a token (the usual
// ways a runtime says the conversation no longer fits); otherwise
// "Generation error: " followed by the error's text.
std::string friendly_error(const std::exception& error);

}  // namespace quorvel::engine
