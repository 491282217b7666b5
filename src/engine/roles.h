#pragma once
// Roles and scopes. A role names one model slot of the engine; its scope is
// the tag under which that role's chats and memory entries are stored, so
// that the window, the public API and any other program sharing the data
// folder each see only their own records.

#include <array>
#include <string>
#include <string_view>

namespace quorvel::engine {

// The role used when a request names none; the window's role.
inline constexpr std::string_view DEFAULT_ROLE = "default";

// The roles advertised to clients. Other names are accepted too and get a
// slot on first use.
inline constexpr std::array<std::string_view, 4> KNOWN_ROLES{"default", "assistant", "coder", "research"};

// The built-in system prompt.
inline constexpr std::string_view SYSTEM_PROMPT = "You are a helpful assistant.";

// "quorvel" for the default role and for an empty name; "ombry:" followed by
// the role name for any other.
std::string scope_for_role(std::string_view role);

// "default" for an empty scope and for "quorvel"; otherwise the text after
// the first ":" (a scope without a colon names its role itself).
std::string role_for_scope(std::string_view scope);

}  // namespace quorvel::engine
