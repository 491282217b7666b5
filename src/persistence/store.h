#pragma once
// The configuration store: the per-user data folder and its one settings
// file, config.json.
//
// There is no cache: every read parses the file again, so a change made by
// hand or by another process is seen at the next read. Every write replaces
// the whole file atomically. A file whose content does not parse (nesting
// deeper than platform/bounded_json.h allows included) is never
// overwritten with defaults: it is first set aside as
// "config.corrupt-<stamp>.json" (or "-2", "-3"… after the stamp when that
// name is taken; a set-aside never replaces another). A file that exists
// but cannot be opened or read is a different matter: get, get_int, set and
// all_config retry briefly and then throw UnreadableFile
// (platform/read_data_file.h), leaving the file as it is and writing
// nothing, so a passing fault never costs the user their settings.
// Provider keys (the secret fields) pass through the key vault on the way
// in and out.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/read_data_file.h"

namespace quorvel::store {

using json = nlohmann::ordered_json;

// The fields whose text values are wrapped by the key vault on disk.
inline constexpr std::array<std::string_view, 2> SECRET_FIELDS{"cloud_keys", "search_keys"};

// Scope of the chats and memory entries that belong to the default role.
inline constexpr std::string_view DEFAULT_SCOPE = "quorvel";

// The data folder: $QUORVEL_HOME, else ~/.quorvel. Creates nothing.
std::filesystem::path data_dir();

// Fixes the folder paths ($QUORVEL_HOME, else ~/.quorvel) and creates the
// data folder and its chats/ folder. Throws std::filesystem::filesystem_error
// when they cannot be created. Calling it again re-reads the environment.
void load();

// Folder paths fixed by load().
std::filesystem::path APP_DIR();
std::filesystem::path CHATS_DIR();
std::filesystem::path CONFIG();
std::filesystem::path MEMORY();

// The value of `key` with the defaults merged in; `fallback` when the key is
// absent (a key stored as null gives null).
json get(const std::string& key, const json& fallback = nullptr);

// A whole number however the file holds it: numbers are cut toward zero,
// decimal text is read; null, true/false and anything else give `fallback`.
std::int64_t get_int(const std::string& key, std::int64_t fallback);

// Stores `value` under `key` and writes the whole configuration back.
// Throws when the write fails (vault error, file not replaceable, or an
// unparseable file that could not be set aside).
void set(const std::string& key, const json& value);

// Sets one entry of the object stored under `key` (a value that is not an
// object counts as an empty one) and writes the configuration back, as one
// step under the store's lock, so that two entries changed at the same
// moment both survive. Throws as set() does.
void set_entry(const std::string& key, const std::string& entry, const json& value);

// The whole configuration, defaults merged and secrets unwrapped. Callers
// that pass it on remove cloud_keys, search_keys and api_token first.
json all_config();

// Rewrites any provider key still stored in plain text in wrapped form.
// Returns how many values were wrapped (0 when there was nothing to do or
// the vault is unavailable). Never throws.
int migrate_secrets();

}  // namespace quorvel::store
