/*
 * Turns an exception from a failed turn into a sentence for the user: cloud error kinds are
 * matched first, and any other error is searched for words that mean the conversation no longer
 * fits.
 */
#include "engine/turn_failure.h"

#include <array>
#include <string_view>

#include "engine/cloud.h"

namespace quorvel::engine {

namespace {

constexpr std::array<std::string_view, 4> CONTEXT_WORDS{"context", "n_ctx", "exceed", "token"};

}  // namespace

std::string friendly_error(const std::exception& error) {
  const std::string message = error.what();
  if (dynamic_cast<const cloud::CloudAuthError*>(&error)) return CLOUD_KEY_REJECTED;
  if (dynamic_cast<const cloud::CloudQuota*>(&error)) return CLOUD_RATE_LIMITED;
  if (dynamic_cast<const cloud::CloudError*>(&error)) return "Cloud request failed: " + message;
  std::string lower = message;
  // Only ASCII A to Z is lowered and other bytes stay as they are, so "N_CTX" becomes "n_ctx" and
  // matches.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : CONTEXT_WORDS) {
    // A plain substring test, so "tokens" or "exceeded" match as well.
    if (lower.find(word) != std::string::npos) return CONTEXT_TOO_LONG;
  }
  return "Generation error: " + message;
}

}  // namespace quorvel::engine
