#pragma once
// The memory store: the short list of facts about the user that every
// conversation of a scope is given, kept in memory.json in the data folder
// as {"entries": [...]}, oldest first. An entry is {"id", "text", "scope",
// "created"}; an entry without a scope belongs to "quorvel". The list order
// is the order of creation and never changes, so the model sees the facts
// in the same order from one conversation to the next.
//
// Every change reads the whole file, changes the list and replaces the file
// atomically, all under one lock, so two changes at the same moment both
// survive. Readers see the old file or the new one, never half of it.
//
// A file that no longer parses (nesting deeper than platform/bounded_json.h
// allows counts as not parsing), or holds neither a list nor an object with
// an "entries" list, reads as an empty list. It is never overwritten: the
// first change sets it aside as "memory.corrupt-<stamp>.json" (set_aside.h)
// and says so on the console, and refuses to write when it cannot be moved.
// A file that is there but cannot be opened or read is never taken for an
// empty one: every operation throws UnreadableFile (platform/read_data_file.h)
// after a brief retry, and nothing is moved or written.
//
// The store must be loaded first (store::load in persistence/store.h).

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "persistence/store.h"

namespace quorvel::store {

// memory.json holds something that does not parse and it could not be set
// aside, so a change that would overwrite it was refused.
class MemoryFileKept : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The entries of `scope` in list order (a missing or empty scope counts as
// "quorvel"); every entry of every scope when `scope` is nothing. Items of
// the file that are not objects are left out.
json list_memory(const std::optional<std::string>& scope);

// Creates an entry for `text` with blanks stripped (an empty scope becomes
// "quorvel") and returns it. A text that is empty once stripped is not
// stored, but its entry is still returned, with an empty "text".
json add_memory(const std::string& text, const std::string& scope = std::string(DEFAULT_SCOPE));

// Sets the text (stripped; may become empty) of the first entry with that
// id, keeping its place, scope and creation time. False, and nothing
// written, when no entry has that id.
bool update_memory(const std::string& entry_id, const std::string& text);

// Removes every entry with that id. False, and nothing written, when there
// was none.
bool delete_memory(const std::string& entry_id);

// Appends one entry per item of `items` (a list; anything else holds no
// items): an object gives its "text", any other value is taken as text.
// Texts are stripped; empty ones and ones already in `scope` (character for
// character, including earlier items of the same call) are skipped. Ids,
// scopes and times the items carry are ignored. Writes only when something
// was added; returns how many were.
int import_memory(const json& items, const std::string& scope = std::string(DEFAULT_SCOPE));

}  // namespace quorvel::store
