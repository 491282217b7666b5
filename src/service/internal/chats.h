#pragma once
// The saved chats as the window manages them: the list of a scope with the
// current chat of its role, loading a chat into a role, rename, delete,
// pin, move, per-chat generation settings, export and import as ".qvlmem"
// envelopes, undo of the last exchange, and splitting a chat into a copy.

#include <optional>
#include <string>

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// The export envelope of a stored chat: "quorvel_memory" 1, "kind" "chat",
// "app", "app_version" `version`, "exported_at" (now, seconds since the
// epoch) and "chat" with its title ("Untitled" when none), model, creation
// time (null when none) and messages.
json chat_export_envelope(const json& chat, const std::string& version);

// The chat an import carries, in place: the envelope's inner "chat" object
// when `memory` is a chat envelope, else `memory` itself when it has a
// "messages" array; nullptr unless that chat's messages are a non-empty
// list the chat store keeps (is_message_list in persistence/chat_limits.h).
const json* imported_chat(const json& memory);

// The title an imported chat is saved under: its own, trimmed ("Imported
// chat" when empty), marked " (imported)" unless it already ends so, in any
// letter case.
std::string imported_title(const std::string& title);

// The title of a chat split off from one titled `title`: that title trimmed
// ("Chat" when empty), marked " (split)" unless it already ends so, in any
// letter case.
std::string split_title(const std::string& title);

// GET /api/chats, /api/chats/gen; POST /api/chats/load, /api/chats/delete,
// /api/chats/gen, /api/chats/rename, /api/chats/export, /api/chats/import,
// /api/chats/undo_last, /api/chats/clone, /api/chats/pin, /api/chats/move.
void register_chat_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
