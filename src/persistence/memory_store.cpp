/*
 * Keeps the memory list in memory.json. Each change takes MEMORY_LOCK, loads the file with
 * _load_memory, edits a copy of the entries and hands both the Loaded result and the new list to
 * _save_memory. Passing Loaded along is how a write learns that the file it is about to replace
 * was unusable, so it sets that file aside before the atomic rewrite. list_memory reads without
 * the lock, because the atomic write means a reader sees one whole file or the other.
 */
#include "persistence/memory_store.h"

#include <mutex>
#include <set>

#include "persistence/set_aside.h"
#include "platform/clock.h"
#include "platform/atomic_write.h"
#include "platform/bounded_json.h"
#include "platform/console.h"
#include "platform/read_data_file.h"
#include "platform/text.h"

namespace quorvel::store {

namespace {

// A function-local static, so the mutex is built on first use whatever the order of static
// initialisation.
std::mutex& MEMORY_LOCK() {
  static std::mutex m;
  return m;
}

// What memory.json held.
struct Loaded {
  // Defaults to an empty array, so a missing file loads as an empty list that a write may replace
  // freely.
  json entries = json::array();
  // The file is there but gives no list: a write must not replace it as
  // it is. `why` says what is wrong with it.
  bool unusable = false;
  std::string why;
};

Loaded _load_memory() {
  Loaded out;
  std::optional<std::string> text = platform::read_data_file(MEMORY());
  // No text means no file; a file that exists but cannot be read throws UnreadableFile from
  // read_data_file instead.
  if (!text) return out;
  json value;
  try {
    // Both parse failures mark the file unusable rather than propagating, so listing still works
    // and only a write reacts.
    value = platform::parse_bounded_json(*text);
  } catch (const json::exception&) {
    out.unusable = true;
    out.why = "it is not valid JSON";
    return out;
  } catch (const platform::TooDeep& e) {
    out.unusable = true;
    out.why = std::string("it is ") + e.what();
    return out;
  }
  // Two shapes are accepted: a bare array, or an object with an "entries" array. Anything else,
  // such as an object without "entries" or a plain string, is kept as unusable rather than being
  // overwritten by an empty list.
  if (value.is_array()) {
    out.entries = std::move(value);
  } else if (value.is_object() && value.contains("entries") && value["entries"].is_array()) {
    out.entries = std::move(value["entries"]);
  } else {
    out.unusable = true;
    out.why = "it holds no list of entries";
  }
  return out;
}

// Replaces the file with `entries`, first moving an unusable file aside.
void _save_memory(const Loaded& loaded, const json& entries) {
  // When the move fails, MemoryFileKept is thrown and the requested change is dropped, so the
  // unusable file survives.
  if (loaded.unusable) {
    const SetAside moved = set_aside(MEMORY());
    if (moved.error) {
      platform::print_line("[Quorvel] memory.json is unreadable (" + loaded.why + ") and could not be set aside (" +
                           moved.error.message() + "). Not overwriting it.");
      throw MemoryFileKept("memory.json is unreadable and could not be set aside; not overwriting it");
    }
    platform::print_line("[Quorvel] memory.json could not be read (" + loaded.why + "). It has been KEPT as " +
                         moved.kept.filename().string() + " and a new memory file is started.");
  }
  // Always written in the object form, even when the file was read as a bare array; the replace
  // handler keeps dump from throwing on invalid UTF-8 in a text.
  const json file = {{"entries", entries}};
  platform::atomic_write(MEMORY(), file.dump(2, ' ', false, json::error_handler_t::replace));
}

std::string scope_of(const json& entry) {
  auto it = entry.find("scope");
  if (it == entry.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    return std::string(DEFAULT_SCOPE);
  return it->get<std::string>();
}

// Entries that are not objects never match, so update and delete leave them in the file untouched.
bool has_id(const json& entry, const std::string& id) {
  if (!entry.is_object()) return false;
  auto it = entry.find("id");
  return it != entry.end() && it->is_string() && it->get_ref<const std::string&>() == id;
}

std::string stored_text(const json& entry) {
  auto it = entry.find("text");
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

json new_entry(const std::string& text, const std::string& scope) {
  return {{"id", platform::random_id()},
          {"text", text},
          {"scope", scope.empty() ? std::string(DEFAULT_SCOPE) : scope},
          {"created", platform::epoch_seconds()}};
}

// The text an imported item offers: an object's "text", a text as it is,
// a number or truth value as written; nothing for null.
std::string item_text(const json& item) {
  // For example, {"text": 5} gives "5", true gives "true", and {"note": "x"} gives "" because its
  // missing "text" becomes null.
  const json& value = item.is_object() ? (item.contains("text") ? item["text"] : json()) : item;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null() || value.is_object() || value.is_array()) return {};
  return value.dump();
}

}  // namespace

json list_memory(const std::optional<std::string>& scope) {
  const json entries = _load_memory().entries;
  json out = json::array();
  for (const json& entry : entries)
    if (entry.is_object() && (!scope || scope_of(entry) == *scope)) out.push_back(entry);
  return out;
}

json add_memory(const std::string& text, const std::string& scope) {
  json entry = new_entry(std::string(platform::trim(text)), scope);
  // An empty text returns before the lock is taken, so nothing is written and the returned id
  // exists in no file.
  if (entry["text"].get_ref<const std::string&>().empty()) return entry;
  std::lock_guard lock(MEMORY_LOCK());
  Loaded loaded = _load_memory();
  // Edits a copy so that `loaded` still describes the file on disk for _save_memory.
  json entries = loaded.entries;
  entries.push_back(entry);
  _save_memory(loaded, entries);
  return entry;
}

bool update_memory(const std::string& entry_id, const std::string& text) {
  std::lock_guard lock(MEMORY_LOCK());
  Loaded loaded = _load_memory();
  json entries = loaded.entries;
  // Stops at the first match; a later entry with the same id keeps its text.
  for (json& entry : entries)
    if (has_id(entry, entry_id)) {
      entry["text"] = std::string(platform::trim(text));
      _save_memory(loaded, entries);
      return true;
    }
  return false;
}

bool delete_memory(const std::string& entry_id) {
  std::lock_guard lock(MEMORY_LOCK());
  Loaded loaded = _load_memory();
  json kept = json::array();
  for (const json& entry : loaded.entries)
    if (!has_id(entry, entry_id)) kept.push_back(entry);
  // When nothing was removed there is no write, so a delete that changes nothing never sets an
  // unusable file aside.
  if (kept.size() == loaded.entries.size()) return false;
  _save_memory(loaded, kept);
  return true;
}

int import_memory(const json& items, const std::string& scope) {
  const std::string target = scope.empty() ? std::string(DEFAULT_SCOPE) : scope;
  std::lock_guard lock(MEMORY_LOCK());
  Loaded loaded = _load_memory();
  json entries = loaded.entries;
  std::set<std::string> known;
  for (const json& entry : entries)
    if (entry.is_object() && scope_of(entry) == target) known.insert(std::string(platform::trim(stored_text(entry))));
  int added = 0;
  if (items.is_array())
    for (const json& item : items) {
      const std::string text(platform::trim(item_text(item)));
      // insert fails for a text already known, which also drops repeats among the items of this
      // call.
      if (text.empty() || !known.insert(text).second) continue;
      entries.push_back(new_entry(text, target));
      ++added;
    }
  if (added > 0) _save_memory(loaded, entries);
  return added;
}

}  // namespace quorvel::store
