/*
 * Implements the chat routes and the helpers that build and read export envelopes. Routes that
 * touch a role's live conversation (the current chat in the list, load, delete, undo) go through
 * the engine. Rename, pin, move, generation settings, export, import and clone work on the chat
 * store directly. Import and clone each take a fresh chat id and save a new chat under a marked
 * title.
 */
#include "service/internal/chats.h"

#include <algorithm>
#include <cctype>

#include "engine/role_instance.h"
#include "engine/roles.h"
#include "persistence/chat_settings.h"
#include "persistence/chat_store.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

// The text of `key` in a stored chat, `fallback` when missing or not text.
std::string stored_text(const json& chat, const char* key, const std::string& fallback) {
  // A key that is present but not text still gives the fallback; for example "title": 5 gives
  // "Untitled" in the export.
  auto it = chat.find(key);
  return it != chat.end() && it->is_string() ? it->get<std::string>() : fallback;
}

// Compares the last suffix.size() bytes one by one after tolower. The unsigned char cast keeps
// tolower defined for bytes above 127. Letters outside ASCII only match byte for byte.
bool ends_with_ignoring_case(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    });
}

// The mark is checked without its leading space. "  Notes (Imported) " stays "Notes (Imported)",
// "Notes(imported)" stays as it is, "Notes" becomes "Notes (imported)" and a blank title becomes
// "Imported chat (imported)".
std::string marked_title(const std::string& title, const char* fallback, std::string_view mark) {
  std::string base(platform::trim(title));
  if (base.empty()) base = fallback;
  return ends_with_ignoring_case(base, mark) ? base : base + " " + std::string(mark);
}

// The current chat of the role a scope belongs to, without creating that
// role: null when it does not exist yet or has no current chat.
json current_chat_of(engine::QuorvelEngine& engine, const std::string& scope) {
  // Only roles that already exist are scanned, so listing chats never creates one; the first role
  // with a matching name decides the result.
  const std::string role = engine::role_for_scope(scope);
  for (engine::RoleInstance* slot : engine.roles())
    if (slot->role() == role) {
      auto id = slot->current_chat_id();
      return id ? json(*id) : json(nullptr);
    }
  return nullptr;
}

// The names appear in the order of REASONING_MODES.
json mode_names() {
  json modes = json::array();
  for (const store::ReasoningMode& m : store::REASONING_MODES) modes.push_back(m.name);
  return modes;
}

}  // namespace

json chat_export_envelope(const json& chat, const std::string& version) {
  // A "created" that is present but null stays null. "messages" that are missing or null become an
  // empty array, and any other type is copied as it is.
  auto created = chat.find("created");
  auto messages = chat.find("messages");
  return {
      {"quorvel_memory", 1},
      {"kind", "chat"},
      {"app", "Quorvel Inference"},
      {"app_version", version},
      {"exported_at", platform::epoch_seconds()},
      {"chat",
       {{"title", stored_text(chat, "title", "Untitled")},
        {"model", stored_text(chat, "model", "")},
        {"created", created != chat.end() ? *created : json(nullptr)},
        {"messages", messages != chat.end() && !messages->is_null() ? *messages : json::array()}}},
  };
}

// Accepts two shapes. If "kind" is "chat" but the inner "chat" is missing or not an object, the
// object itself is tried as a bare chat. The returned pointer points into `memory`, so it is valid
// only while the request body lives.
const json* imported_chat(const json& memory) {
  if (!memory.is_object()) return nullptr;
  const json* chat = nullptr;
  auto kind = memory.find("kind");
  auto inner = memory.find("chat");
  if (kind != memory.end() && *kind == "chat" && inner != memory.end() && inner->is_object()) {
    chat = &*inner;
  } else if (auto m = memory.find("messages"); m != memory.end() && m->is_array()) {
    chat = &memory;
  } else {
    return nullptr;
  }
  auto messages = chat->find("messages");
  // An empty message list is refused like a missing one, so an import never saves an empty chat.
  if (messages == chat->end() || !messages->is_array() || messages->empty()) return nullptr;
  if (!store::is_message_list(*messages)) return nullptr;
  return chat;
}

std::string imported_title(const std::string& title) { return marked_title(title, "Imported chat", "(imported)"); }

std::string split_title(const std::string& title) { return marked_title(title, "Chat", "(split)"); }

void register_chat_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();
  engine::QuorvelEngine& engine = context.engine;

  routes.get_with_query("/api/chats", guard, [&engine](const Request& req, Reply& reply) {
    std::string scope = req.param("scope");
    // A missing or empty scope lists the default scope.
    if (scope.empty()) scope = std::string(store::DEFAULT_SCOPE);
    json chats = store::list_chats(scope);
    reply.json(200, {{"chats", std::move(chats)}, {"current", current_chat_of(engine, scope)}});
  });

  routes.get_with_query("/api/chats/gen", guard, [](const Request& req, Reply& reply) {
    // The id is trimmed but not looked up; the answer carries whatever chat_gen gives for it.
    const std::string id(platform::trim(req.param("id")));
    json presets = json::array();
    for (const std::string& name : store::preset_names()) presets.push_back(name);
    reply.json(200, {{"ok", true},
                     {"id", id},
                     {"gen", store::chat_gen(id)},
                     {"presets", std::move(presets)},
                     {"modes", mode_names()}});
  });

  routes.post("/api/chats/load", guard, [&engine](const Request& req, Reply& reply) {
    // The id is taken as sent, untrimmed, and the role defaults to "default".
    const std::string id = fields::text(req.body(), "id");
    std::optional<json> chat = engine.load_chat(id, fields::role(req.body()));
    if (!chat) {
      reply.json(404, {{"error", "chat not found"}});
      return;
    }
    // Missing or null messages are answered as an empty array, so the window always receives a
    // list.
    auto messages = chat->find("messages");
    reply.json(200, {{"status", "ok"},
                     {"id", id},
                     {"model", stored_text(*chat, "model", "")},
                     {"messages", messages != chat->end() && !messages->is_null() ? *messages : json::array()}});
  });

  // Deleting the chat the window is in starts a new one at the next turn;
  // other roles keep their conversations.
  routes.post("/api/chats/delete", guard, [&engine](const Request& req, Reply& reply) {
    const std::string id = fields::text(req.body(), "id");
    if (!engine.delete_chat(id)) {
      reply.json(404, {{"status", "not found"}});
      return;
    }
    reply.json(200, {{"status", "ok"}});
  });

  // The id is trimmed here, unlike load and delete.
  routes.post("/api/chats/gen", guard, [](const Request& req, Reply& reply) {
    const std::string id = fields::trimmed(req.body(), "id");
    // A missing or null "gen" passes an empty object. The static is built once and shared by every
    // request.
    static const json NONE = json::object();
    const json* sent = fields::find(req.body(), "gen");
    const bool ok = store::set_chat_gen(id, sent && !sent->is_null() ? *sent : NONE);
    // The answer carries the settings read back from the store, also on a 404.
    reply.json(ok ? 200 : 404, {{"ok", ok}, {"id", id}, {"gen", store::chat_gen(id)}});
  });

  routes.post("/api/chats/rename", guard, [](const Request& req, Reply& reply) {
    const std::string id = fields::text(req.body(), "id");
    const std::string title = fields::trimmed(req.body(), "title");
    bool renamed = false;
    // An empty title is refused before the store is called. A chat too large to rewrite is
    // answered with the same 400 as an unknown id.
    try {
      renamed = !title.empty() && store::rename_chat(id, title);
    } catch (const store::ChatTooLarge&) {
    }
    if (!renamed) {
      reply.json(400, {{"status", "error"}});
      return;
    }
    reply.json(200, {{"status", "ok"}});
  });

  // The version string is copied into the lambda when the routes are registered.
  routes.post("/api/chats/export", guard, [version = context.values.version](const Request& req, Reply& reply) {
    std::optional<json> chat = store::load_chat(fields::text(req.body(), "id"));
    if (!chat) {
      reply.json(404, {{"ok", false}, {"error", "chat not found"}});
      return;
    }
    reply.json(200, {{"ok", true}, {"memory", chat_export_envelope(*chat, version)}});
  });

  // The envelope's format and version fields are not examined: any file
  // that carries a chat's messages is taken.
  routes.post("/api/chats/import", guard, [](const Request& req, Reply& reply) {
    const json* memory = fields::find(req.body(), "memory");
    const json* chat = memory ? imported_chat(*memory) : nullptr;
    if (!chat) {
      reply.json(400, {{"ok", false}, {"error", "not a valid Quorvel memory file"}});
      return;
    }
    // The new id is taken before saving; when the save throws, nothing is stored and the id is not
    // used.
    const std::string id = store::new_chat_id();
    const std::string title = imported_title(stored_text(*chat, "title", ""));
    // The scope comes from the request, not from the envelope.
    std::string scope = fields::text(req.body(), "scope");
    if (scope.empty()) scope = std::string(store::DEFAULT_SCOPE);
    try {
      // at() cannot throw here because imported_chat has already checked that "messages" is a
      // non-empty array.
      store::save_chat(id, chat->at("messages"), title, stored_text(*chat, "model", ""), scope);
    } catch (const store::ChatTooLarge&) {
      reply.json(400, {{"ok", false}, {"error", "this chat is too large to keep"}});
      return;
    }
    reply.json(200, {{"ok", true}, {"id", id}, {"title", title}});
  });

  routes.post("/api/chats/undo_last", guard, [&engine](const Request& req, Reply& reply) {
    // On success the answer carries the prompt text of the exchange that was removed.
    std::optional<std::string> prompt = engine.undo_last(fields::role(req.body()));
    if (!prompt) {
      reply.json(404, {{"ok", false}, {"error", "nothing to undo"}});
      return;
    }
    reply.json(200, {{"ok", true}, {"prompt", *prompt}});
  });

  // A split copies the conversation only: the copy starts unpinned, in no
  // manual position and without the source's own settings.
  routes.post("/api/chats/clone", guard, [](const Request& req, Reply& reply) {
    std::optional<json> source = store::load_chat(fields::text(req.body(), "id"));
    if (!source) {
      reply.json(404, {{"ok", false}, {"error", "chat not found"}});
      return;
    }
    const std::string id = store::new_chat_id();
    const std::string title = split_title(stored_text(*source, "title", ""));
    // The copy stays in the source's scope, or the default scope when the source names none.
    std::string scope = stored_text(*source, "scope", "");
    if (scope.empty()) scope = std::string(store::DEFAULT_SCOPE);
    auto messages = source->find("messages");
    // Messages that are missing or not an array give an empty copy.
    store::save_chat(id, messages != source->end() && messages->is_array() ? *messages : json::array(), title,
                     stored_text(*source, "model", ""), scope);
    reply.json(200, {{"ok", true}, {"id", id}, {"title", title}});
  });

  routes.post("/api/chats/pin", guard, [](const Request& req, Reply& reply) {
    // A missing "pinned" unpins.
    const bool ok =
        store::set_chat_pinned(fields::text(req.body(), "id"), fields::flag(req.body(), "pinned", false));
    reply.json(ok ? 200 : 404, {{"ok", ok}});
  });

  routes.post("/api/chats/move", guard, [](const Request& req, Reply& reply) {
    // A missing or non-numeric "delta" passes 0.
    const bool ok = store::move_chat(fields::text(req.body(), "id"), fields::whole(req.body(), "delta", 0));
    reply.json(ok ? 200 : 404, {{"ok", ok}});
  });
}

}  // namespace quorvel::service
