#include "engine/roles.h"

#include "persistence/store.h"

namespace quorvel::engine {

namespace {
constexpr std::string_view OTHER_SCOPE_PREFIX = "ombry:";
}  // namespace

std::string scope_for_role(std::string_view role) {
  if (role.empty() || role == DEFAULT_ROLE) return std::string(store::DEFAULT_SCOPE);
  return std::string(OTHER_SCOPE_PREFIX) + std::string(role);
}

std::string role_for_scope(std::string_view scope) {
  if (scope.empty() || scope == store::DEFAULT_SCOPE) return std::string(DEFAULT_ROLE);
  const auto colon = scope.find(':');
  return std::string(colon == std::string_view::npos ? scope : scope.substr(colon + 1));
}

}  // namespace quorvel::engine
