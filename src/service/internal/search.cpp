/*
 * Exposes the web search settings to the window through the settings store. The listing joins each
 * provider's fixed description with whether a key is stored for it. Each POST route writes one
 * setting. The two provider routes check the name with search::find_provider before storing
 * anything.
 */
#include "service/internal/search.h"

#include <string>

#include "engine/search_providers.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

namespace search = engine::search;

const std::string& keys_key() {
  // Built once, on the first call, from the SEARCH_KEYS setting's key, and reused for every key
  // write.
  static const std::string key(store::settings::SEARCH_KEYS.key);
  return key;
}

}  // namespace

void register_search_routes(RouteTable& routes, const ServiceContext&) {
  const Guard guard = local_only();

  routes.get("/api/search_providers", guard, [](const Request&, Reply& reply) {
    json providers = json::array();
    for (const search::Provider& p : search::PROVIDERS) {
      providers.push_back({{"id", p.id},
                           {"name", p.name},
                           {"needs_key", p.needs_key},
                           {"badge", p.badge},
                           {"blurb", p.blurb},
                           {"signup", p.signup},
                           {"has_key", !search::provider_key(p.id).empty()}});
    }
    reply.json(200, {{"providers", providers},
                     {"selected", search::active_provider().id},
                     {"internet_enabled", store::read(store::settings::INTERNET_ENABLED)}});
  });

  routes.post("/api/internet", guard, [](const Request& req, Reply& reply) {
    // A missing "enabled" counts as false, so an empty body turns the Internet switch off.
    const bool enabled = fields::flag(req.body(), "enabled", false);
    store::set(store::settings::INTERNET_ENABLED, enabled);
    reply.json(200, {{"ok", true}, {"enabled", enabled}});
  });

  routes.post("/api/search_provider", guard, [](const Request& req, Reply& reply) {
    const std::string provider = fields::trimmed(req.body(), "provider");
    const bool ok = search::find_provider(provider) != nullptr;
    // An unknown provider stores nothing and answers 400, with the provider still in force
    // reported as "selected".
    if (ok) store::set(store::settings::SEARCH_PROVIDER, provider);
    reply.json(ok ? 200 : 400, {{"ok", ok}, {"selected", search::active_provider().id}});
  });

  // An empty key clears the provider's entry; the key itself is never
  // echoed or printed.
  routes.post("/api/search_key", guard, [](const Request& req, Reply& reply) {
    const std::string provider = fields::trimmed(req.body(), "provider");
    if (!search::find_provider(provider)) {
      reply.json(400, {{"ok", false}});
      return;
    }
    // The key is trimmed before it is stored, and "set" reports only whether the trimmed key is
    // non-empty.
    const std::string key = fields::trimmed(req.body(), "key");
    store::set_entry(keys_key(), provider, key);
    reply.json(200, {{"ok", true}, {"set", !key.empty()}});
  });
}

}  // namespace quorvel::service
