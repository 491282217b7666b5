#include "engine/stateless_conversation.h"

#include <string_view>

namespace quorvel::engine {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

bool same_lower(std::string_view s, std::string_view lower) {
  if (s.size() != lower.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

void add_part(std::string& system, std::string_view part) {
  if (part.empty()) return;
  if (!system.empty()) system += "\n\n";
  system += part;
}

}  // namespace

Conversation stateless_conversation(const runtime::GenerateRequest& request) {
  Conversation out;
  add_part(out.system, strip(request.system));
  if (request.messages) {
    out.messages.reserve(request.messages->size());
    for (const runtime::Message& m : *request.messages) {
      const std::string_view role = strip(m.role);
      if (same_lower(role, "system")) {
        add_part(out.system, strip(m.content));
      } else {
        out.messages.push_back({same_lower(role, "assistant") ? "assistant" : "user", m.content});
      }
    }
  }
  if (out.messages.empty()) out.messages.push_back({"user", request.prompt});
  return out;
}

}  // namespace quorvel::engine
