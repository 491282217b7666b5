#pragma once
// The chat store: one JSON file per conversation in the data folder's chats/
// folder, with its list order, pinning, manual moves and per-chat generation
// settings.
//
// A chat belongs to a scope ("quorvel" for the window's own chats, "ombry:"
// + role for the engine's other roles) fixed at its first save; listings and
// moves stay within one scope so that one surface never disturbs another's.
//
// File names: a chat id is used as given inside the file, but its file name
// keeps only the id's letters, digits (Unicode), "-" and "_", so no id can
// name a file outside chats/. An id with none of those characters, and one
// that is too long or holds a control character (chat_limits.h), names no
// chat at all.
//
// Every change is a read of the whole file followed by an atomic rewrite,
// serialised per chat file, so two changes of one chat at the same moment
// (a save after a turn and a rename from a request) both survive. Readers
// need no lock: they see the old file or the new one, never half of it.
// The list reads again only the files that changed since it last looked.
// Files that are not chats (broken JSON, a byte-order mark, nesting deeper
// than platform/bounded_json.h allows, not an object) are skipped by the
// list and read as missing by every other operation, so a later save
// replaces them. A file that is there but cannot be opened or
// read (no permission, too many open files, an I/O error) is never taken
// for a missing one: it is left as it is, every operation that reads it throws
// UnreadableFile (platform/read_data_file.h) after a brief retry, a move
// within any scope is refused the same way (the file may belong to it), and
// the list leaves it out and says so on the console once.
//
// The store must be loaded first (store::load in persistence/store.h).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "persistence/chat_limits.h"
#include "persistence/chat_settings.h"
#include "persistence/store.h"

namespace quorvel::store {

// A fresh chat id: a random version-4 UUID as 32 lower-case hex digits.
std::string new_chat_id();

// Creates or updates a chat. `messages` (a list of role/content records,
// oldest first) and `model` replace what was stored; the title, scope,
// creation time, pin, position and per-chat settings already stored are
// kept. The title is taken only while none is stored ("New chat" when none
// is given either), and the scope only at the first save. Throws
// std::invalid_argument for an id that names no file or messages of another
// shape (is_message_list in chat_limits.h), ChatTooLarge when the file would
// pass its size bound, UnreadableFile when the stored file cannot be read,
// and std::filesystem::filesystem_error when the file cannot be written.
// Every other change is held to the same size bound.
void save_chat(const std::string& chat_id, const json& messages, const std::string& title = "",
               const std::string& model = "", const std::string& scope = std::string(DEFAULT_SCOPE));

// The whole stored chat object; nothing when it is missing or unreadable.
std::optional<json> load_chat(const std::string& chat_id);

// Sets the title exactly as given (callers strip it and refuse empty ones);
// `updated` is left alone. False when the chat is missing.
bool rename_chat(const std::string& chat_id, const std::string& title);

// List entries (id, title, model, scope, updated, messages = the count,
// pinned, position or null, gen = cleaned settings) of one scope, or of
// every scope when `scope` is nothing. Order: pinned chats first; within
// each group, chats never moved come first, newest first, then moved chats
// by ascending position. Throws UnreadableFile when the chats folder itself
// cannot be read (a missing folder lists nothing).
json list_chats(const std::optional<std::string>& scope);

// Removes the chat's file. False when it was missing or could not be removed.
bool delete_chat(const std::string& chat_id);

// Stores the pin. False when the chat is missing.
bool set_chat_pinned(const std::string& chat_id, bool pinned);

// Moves the chat one place down the list of its scope when `delta` is above
// 0, else one place up, so that the chats of that scope are numbered 0, 1,
// 2… in the new order; only files whose number changes are written. False,
// changing nothing, when the chat is missing or the move would leave the
// list or cross between pinned and unpinned chats.
bool move_chat(const std::string& chat_id, long long delta);

// The chat's cleaned per-chat settings; {} (the global settings apply) for a
// chat without any, or a missing one.
json chat_gen(const std::string& chat_id);

// Stores the cleaned settings, or removes the chat's own settings when
// nothing valid remains (so {} returns a chat to the global settings).
// False when the chat is missing.
bool set_chat_gen(const std::string& chat_id, const json& gen);

}  // namespace quorvel::store
