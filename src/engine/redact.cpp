/*
 * Masks secrets by plain string scanning with no regular expressions. redact_secrets walks each
 * "qvl-" occurrence and replaces runs with a long enough tail. redact_known replaces
 * caller-supplied strings, longest first.
 */
#include "engine/redact.h"

#include <algorithm>

namespace quorvel::engine {

namespace {

constexpr std::string_view PREFIX = "qvl-";
constexpr std::size_t MIN_TAIL = 8;  // token characters after the prefix
constexpr std::size_t SHOWN = 8;     // the prefix and four more stay readable
constexpr std::string_view MASK = "\u2026redacted\u2026";

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

std::string redact_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(PREFIX); at != std::string_view::npos; at = text.find(PREFIX, from)) {
    std::size_t end = at + PREFIX.size();
    while (end < text.size() && token_char(text[end])) ++end;
    // A run that is too short is copied only up to and including its "q", and the scan resumes one
    // character on. For example, "qvl-abc" is left as it is.
    if (end - at - PREFIX.size() < MIN_TAIL) {
      // Too short to be a token; a token may still start inside the run.
      out.append(text.substr(from, at + 1 - from));
      from = at + 1;
      continue;
    }
    out.append(text.substr(from, at - from));
    // The run is at least 12 characters long, so these 8 characters ("qvl-" plus four) always lie
    // inside the token.
    out.append(text.substr(at, SHOWN));
    out.append(MASK);
    // Resuming at the token's end skips its hidden tail, so that tail is never scanned or copied.
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

std::string redact_known(std::string_view text, std::vector<std::string> secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    const std::string masked = (secret.size() >= 16 ? secret.substr(0, 4) : std::string()) + std::string(MASK);
    // Each next search starts after the inserted mask, so the replacement text itself is never
    // matched again.
    for (std::size_t at = out.find(secret); at != std::string::npos; at = out.find(secret, at + masked.size())) {
      out.replace(at, secret.size(), masked);
    }
  }
  return out;
}

}  // namespace quorvel::engine
