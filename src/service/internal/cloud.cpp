/*
 * Serves the cloud provider settings. Every key lives in one stored object that maps a provider id
 * to its key. The provider list reports only whether each provider has a key. The provider and key
 * routes accept only ids that engine::cloud supports; the model is stored without a check.
 */
#include "service/internal/cloud.h"

#include <string>

#include "engine/cloud.h"
#include "engine/cloud_providers.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/text.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

// Built once from the setting's key, so the reads and set_entry always use the same name.
const std::string& keys_key() {
  static const std::string key(store::settings::CLOUD_KEYS.key);
  return key;
}

// The stored keys as an object (anything else reads as none).
json stored_keys() {
  // A stored value that is not an object reads as empty, so every provider then reports has_key
  // false.
  json keys = store::get(keys_key(), json::object());
  return keys.is_object() ? keys : json::object();
}

bool has_key(const json& keys, std::string_view id) {
  const auto it = keys.find(std::string(id));
  // A value that is not text, or is only whitespace, counts as no key.
  return it != keys.end() && it->is_string() && !platform::trim(it->get_ref<const std::string&>()).empty();
}

}  // namespace

void register_cloud_routes(RouteTable& routes, const ServiceContext&) {
  const Guard guard = local_only();

  routes.get("/api/cloud_providers", guard, [](const Request&, Reply& reply) {
    const json keys = stored_keys();
    json providers = json::array();
    // Providers are listed in the order of engine::cloud::CLOUD.
    for (const engine::cloud::Provider& p : engine::cloud::CLOUD) {
      providers.push_back({{"id", p.id},
                           {"name", p.label},
                           {"note", p.note},
                           {"signup", p.signup},
                           {"has_key", has_key(keys, p.id)}});
    }
    reply.json(200, {{"providers", providers},
                     {"selected", store::read(store::settings::CLOUD_PROVIDER)},
                     {"model", store::read(store::settings::CLOUD_MODEL)},
                     {"cloud_enabled", store::read(store::settings::CLOUD_ENABLED)}});
  });

  routes.post("/api/cloud_enabled", guard, [](const Request& req, Reply& reply) {
    // A missing "enabled" turns cloud answers off.
    const bool enabled = fields::flag(req.body(), "enabled", false);
    store::set(store::settings::CLOUD_ENABLED, enabled);
    reply.json(200, {{"ok", true}, {"enabled", enabled}});
  });

  routes.post("/api/cloud_provider", guard, [](const Request& req, Reply& reply) {
    const std::string provider = fields::trimmed(req.body(), "provider");
    const bool ok = engine::cloud::is_supported(provider);
    // For an unsupported provider nothing is stored, and the 400 echoes the selection that is
    // still in effect.
    if (ok) store::set(store::settings::CLOUD_PROVIDER, provider);
    reply.json(ok ? 200 : 400, {{"ok", ok}, {"selected", store::read(store::settings::CLOUD_PROVIDER)}});
  });

  routes.post("/api/cloud_model", guard, [](const Request& req, Reply& reply) {
    const std::string model = fields::trimmed(req.body(), "model");
    // An empty model name is stored as empty text.
    store::set(store::settings::CLOUD_MODEL, model);
    reply.json(200, {{"ok", true}, {"model", store::read(store::settings::CLOUD_MODEL)}});
  });

  // An empty key clears the provider's entry; the key itself is never
  // echoed or printed.
  routes.post("/api/cloud_key", guard, [](const Request& req, Reply& reply) {
    const std::string provider = fields::trimmed(req.body(), "provider");
    if (!engine::cloud::is_supported(provider)) {
      reply.json(400, {{"ok", false}});
      return;
    }
    // The key is trimmed before it is stored; "set" tells only whether anything remains.
    const std::string key = fields::trimmed(req.body(), "key");
    store::set_entry(keys_key(), provider, key);
    reply.json(200, {{"ok", true}, {"set", !key.empty()}});
  });
}

}  // namespace quorvel::service
