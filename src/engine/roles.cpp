/*
 * Maps role names to the scopes their records are stored under, and back, and checks which names a
 * role may have. For example, "coder" becomes "ombry:coder", which maps back to "coder".
 */
#include "engine/roles.h"

#include "persistence/store.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace {
constexpr std::string_view OTHER_SCOPE_PREFIX = "ombry:";
}  // namespace

bool is_role_name(std::string_view name) {
  return name.size() <= MAX_ROLE_NAME_BYTES && !platform::has_control_characters(name);
}

std::string scope_for_role(std::string_view role) {
  if (role.empty() || role == DEFAULT_ROLE) return std::string(store::DEFAULT_SCOPE);
  return std::string(OTHER_SCOPE_PREFIX) + std::string(role);
}

std::string role_for_scope(std::string_view scope) {
  if (scope.empty() || scope == store::DEFAULT_SCOPE) return std::string(DEFAULT_ROLE);
  const auto colon = scope.find(':');
  // Everything after the first colon is the role, so later colons are kept.
  return std::string(colon == std::string_view::npos ? scope : scope.substr(colon + 1));
}

}  // namespace quorvel::engine
