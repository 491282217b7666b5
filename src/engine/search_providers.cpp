/*
 * Looks up providers by id in the fixed PROVIDERS table and reads the chosen provider and each
 * provider's key from the settings store. active_provider falls back to the default entry when the
 * stored id is unknown.
 */
#include "engine/search_providers.h"

#include "persistence/store.h"
#include "platform/text.h"

namespace quorvel::engine::search {

const Provider* find_provider(std::string_view id) {
  for (const Provider& p : PROVIDERS) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

const Provider& active_provider() {
  const Provider* chosen = find_provider(store::read(store::settings::SEARCH_PROVIDER));
  // The default's lookup is dereferenced unchecked; DEFAULT_PROVIDER is listed in PROVIDERS.
  return chosen ? *chosen : *find_provider(DEFAULT_PROVIDER);
}

std::string provider_key(std::string_view id) {
  const store::json keys = store::get(std::string(store::settings::SEARCH_KEYS.key), store::json::object());
  if (!keys.is_object()) return "";
  const auto it = keys.find(std::string(id));
  if (it == keys.end() || !it->is_string()) return "";
  return std::string(platform::trim_unicode(it->get_ref<const std::string&>()));
}

}  // namespace quorvel::engine::search
