/*
 * Flattens a generate request into one system text and an ordered user/assistant message list.
 * System parts come from the request field first, then from system-role messages in their order.
 */
#include "engine/stateless_conversation.h"

#include <string_view>

#include "platform/text.h"

namespace quorvel::engine {

namespace {

void add_part(std::string& system, std::string_view part) {
  if (part.empty()) return;
  if (!system.empty()) system += "\n\n";
  system += part;
}

}  // namespace

StatelessPrompt stateless_conversation(const runtime::GenerateRequest& request) {
  StatelessPrompt out;
  add_part(out.system, platform::trim(request.system));
  if (request.messages) {
    out.messages.reserve(request.messages->size());
    for (const runtime::Message& m : *request.messages) {
      const std::string_view role = platform::trim(m.role);
      if (platform::iequals(role, "system")) {
        add_part(out.system, platform::trim(m.content));
      } else {
        out.messages.push_back({platform::iequals(role, "assistant") ? "assistant" : "user", m.content});
      }
    }
  }
  // Covers a request with no message list as well as one holding only system messages.
  if (out.messages.empty()) out.messages.push_back({"user", request.prompt});
  return out;
}

}  // namespace quorvel::engine
