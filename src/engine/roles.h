#pragma once
// Roles and scopes. A role names one model slot of the engine; its scope is
// the tag under which that role's chats and memory entries are stored, so
// that the window, the public API and any other program sharing the data
// folder each see only their own records.

#include <array>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::engine {

// The role used when a request names none; the window's role.
inline constexpr std::string_view DEFAULT_ROLE = "default";

// The roles advertised to clients. Other names are accepted too and get a
// slot on first use.
inline constexpr std::array<std::string_view, 4> KNOWN_ROLES{"default", "assistant", "coder", "research"};

// Longest role name, in bytes.
inline constexpr std::size_t MAX_ROLE_NAME_BYTES = 64;

// The public API's role, used when its caller names none.
inline constexpr std::string_view API_ROLE = "api";

// Most roles the engine keeps at once besides the known roles and the
// public API's role: those always find a slot, so names a client makes up
// cannot crowd them out.
inline constexpr std::size_t MAX_ROLES = 32;

// True for a name a role may have: at most MAX_ROLE_NAME_BYTES bytes without
// control characters ("" stands for the default role).
bool is_role_name(std::string_view name);

// A role the engine will not make: its name is not a role name, or
// MAX_ROLES exist already and it is none of the reserved ones. The message
// is a sentence for the user.
class RoleRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The built-in system prompt.
inline constexpr std::string_view SYSTEM_PROMPT = "You are a helpful assistant.";

// "quorvel" for the default role and for an empty name; "ombry:" followed by
// the role name for any other.
std::string scope_for_role(std::string_view role);

// "default" for an empty scope and for "quorvel"; otherwise the text after
// the first ":" (a scope without a colon names its role itself).
std::string role_for_scope(std::string_view scope);

}  // namespace quorvel::engine
