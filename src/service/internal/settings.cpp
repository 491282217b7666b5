/*
 * Registers the window's settings routes. One local_only guard, built in register_settings_routes,
 * is passed down to two helpers grouped by concern. Most incoming values go through clamp_global
 * or a check here before store::set. /api/gen_settings replaces a refused value with its default,
 * while the other checked routes answer 400 and write nothing. The folder route also repoints the
 * engine through engine::set_models_dir. The autostart entry for this program is worked out once
 * at registration and copied into both autostart routes.
 */
#include "service/internal/settings.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "engine/models_dir.h"
#include "persistence/chat_settings.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/autostart.h"
#include "platform/folder_picker.h"
#include "platform/console.h"
#include "platform/text.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

namespace fs = std::filesystem;

// What the window may see of the configuration: everything but the
// secrets, which it reads from the file itself when it must.
json visible_config() {
  // Both the SECRET_FIELDS names and the API token key are removed; erasing a key that is absent
  // does nothing.
  json config = store::all_config();
  for (std::string_view secret : store::SECRET_FIELDS) config.erase(std::string(secret));
  config.erase(std::string(store::settings::API_TOKEN.key));
  return config;
}

bool is_accent_colour(std::string_view text) {
  // The value must be exactly '#' plus six hex digits in either case, such as "#1a2B3c". The
  // three-digit form "#abc" is refused.
  if (text.size() != 7 || text[0] != '#') return false;
  return text.substr(1).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

json mode_table() {
  json modes = json::object();
  for (const store::ReasoningMode& m : store::REASONING_MODES)
    modes[std::string(m.name)] = {{"label", m.label}, {"blurb", m.blurb}};
  return modes;
}

json mode_names() {
  json names = json::array();
  for (const store::ReasoningMode& m : store::REASONING_MODES) names.push_back(m.name);
  return names;
}

void register_generation_routes(RouteTable& routes, const Guard& guard) {
  routes.post("/api/gen_settings", guard, [](const Request& req, Reply& reply) {
    // All five are written on every call: a value left out returns to its
    // default rather than keeping an older one.
    for (const store::GlobalGenSetting& setting : store::GLOBAL_GEN_SETTINGS) {
      const json* sent = fields::find(req.body(), setting.field);
      // A sent value that clamp_global refuses counts as absent. Both cases then fall back to the
      // setting's fallback, which is itself passed through the clamp.
      std::optional<json> value = sent ? store::clamp_global(setting, *sent) : std::nullopt;
      if (!value) value = store::clamp_global(setting, setting.fallback);
      // Each value is stored under its table field name.
      store::set(std::string(setting.field), *value);
    }
    // Unlike the five settings above, the system prompt is written only when sent. A non-string
    // value stores an empty prompt.
    if (const json* prompt = fields::find(req.body(), store::settings::SYSTEM_PROMPT.key)) {
      const std::string text = prompt->is_string() ? std::string(platform::trim(prompt->get_ref<const std::string&>())) : "";
      store::set(store::settings::SYSTEM_PROMPT, text);
    }
    reply.json(200, {{"ok", true}});
  });

  routes.post("/api/max_tokens", guard, [](const Request& req, Reply& reply) {
    static const json DEFAULT_LENGTH = store::settings::MAX_TOKENS.fallback;
    const json* sent = fields::find(req.body(), "max_tokens");
    // A missing field stands for the fallback length, so the 400 below comes from a sent value
    // that clamp_global refuses.
    const std::optional<json> value = store::clamp_global(store::GLOBAL_MAX_TOKENS, sent ? *sent : DEFAULT_LENGTH);
    if (!value) {
      reply.json(400, {{"ok", false}});
      return;
    }
    store::set(store::settings::MAX_TOKENS, *value);
    reply.json(200, {{"ok", true}, {"max_tokens", *value}});
  });

  routes.get("/api/reasoning", guard, [](const Request&, Reply& reply) {
    reply.json(200, {{"reasoning", store::reasoning_mode()}, {"modes", mode_table()}});
  });

  routes.post("/api/reasoning", guard, [](const Request& req, Reply& reply) {
    // The mode is trimmed and lowercased first, so "  ABC " is checked as "abc". The error repeats
    // this normalized mode and lists every valid name.
    const std::string mode = platform::to_lower(fields::trimmed(req.body(), "mode"));
    if (!store::is_reasoning_mode(mode)) {
      reply.json(400, {{"ok", false}, {"error", "unknown mode '" + mode + "'"}, {"modes", mode_names()}});
      return;
    }
    store::set(store::settings::REASONING, mode);
    platform::print_line("[Quorvel] reasoning mode: " + mode);
    reply.json(200, {{"ok", true}, {"reasoning", mode}});
  });
}

void register_folder_routes(RouteTable& routes, const Guard& guard, engine::QuorvelEngine& engine) {
  routes.get("/api/settings", guard, [](const Request&, Reply& reply) {
    reply.json(200, {{"models_dir", engine::MODELS_DIR().string()},
                     {"default_models_dir", engine::DEFAULT_MODELS_DIR().string()},
                     {"config", visible_config()}});
  });

  // Models already loaded stay loaded; only later listings and loads look
  // in the new folder.
  routes.post("/api/settings", guard, [&engine](const Request& req, Reply& reply) {
    const std::string sent = fields::trimmed(req.body(), "models_dir");
    std::error_code error;
    // An empty path skips the check and stores the empty string, which selects the default folder.
    // A filesystem error is caught in error and counts as "not a folder".
    if (!sent.empty() && !fs::is_directory(sent, error)) {
      reply.json(400, {{"error", "folder not found"}, {"models_dir", sent}});
      return;
    }
    store::set(store::settings::MODELS_DIR, sent);
    const fs::path folder = sent.empty() ? engine::DEFAULT_MODELS_DIR() : fs::path(sent);
    engine::set_models_dir(folder);
    platform::print_line("[Quorvel] Models directory set to: " + folder.string());
    // The count comes from a fresh listing of the new folder.
    reply.json(200, {{"status", "ok"}, {"models_dir", folder.string()}, {"count", engine.list_models().size()}});
  });
}

}  // namespace

void register_settings_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  engine::QuorvelEngine& engine = context.engine;
  register_generation_routes(routes, guard);
  register_folder_routes(routes, guard, engine);

  routes.post("/api/appearance", guard, [](const Request& req, Reply& reply) {
    const std::string accent = fields::trimmed(req.body(), "accent");
    if (!is_accent_colour(accent)) {
      reply.json(400, {{"ok", false}});
      return;
    }
    store::set(store::settings::ACCENT_COLOR, accent);
    reply.json(200, {{"ok", true}});
  });

  routes.post("/api/away_mode", guard, [&engine](const Request& req, Reply& reply) {
    // A missing "enabled" turns away mode off, and the engine's own answer is sent as the reply.
    reply.json(200, engine.set_away_mode(fields::flag(req.body(), "enabled", false)));
  });

  // Computed once from the edition and packaging values, then copied into both autostart lambdas.
  const platform::autostart::Entry entry =
      platform::autostart::this_program(context.values.edition, context.values.packaged);

  // Both answer the state in force, so a switch shows the truth after a
  // change that failed.
  routes.get("/api/autostart", guard, [entry](const Request&, Reply& reply) {
    reply.json(200, {{"available", entry.available}, {"enabled", platform::autostart::get_autostart(entry)}});
  });
  routes.post("/api/autostart", guard, [entry](const Request& req, Reply& reply) {
    const bool enabled = platform::autostart::set_autostart(entry, fields::flag(req.body(), "enabled", false));
    reply.json(200, {{"available", entry.available}, {"enabled", enabled}});
  });

  // The chooser holds this request's thread while it is open (up to five
  // minutes); a cancel, a failure or the time-out answer an empty path.
  routes.post("/api/browse_folder", guard, [](const Request&, Reply& reply) {
    try {
      reply.json(200, {{"path", platform::pick_folder("Select your models folder")}});
    } catch (const platform::FolderPickerMissing& e) {
      // Only FolderPickerMissing is caught here. It answers 400 with an empty path, and the
      // exception's message follows the fixed text.
      reply.json(400, {{"error", std::string("folder picker is not available: ") + e.what()}, {"path", ""}});
    }
  });
}

}  // namespace quorvel::service
