#include "persistence/chat_store.h"

#include <locale.h>
#include <sodium.h>
#include <wctype.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/atomic_write.h"
#include "platform/bounded_json.h"
#include "persistence/chat_limits.h"
#include "persistence/chat_list_memo.h"
#include "persistence/chat_lock.h"
#include "platform/read_data_file.h"
#include "platform/console.h"
#include "platform/loose_json.h"
#include "platform/text.h"

namespace quorvel::store {

using platform::atomic_write;
using platform::read_data_file;
using platform::UnreadableFile;
using platform::FILE_ATTEMPTS;

namespace fs = std::filesystem;

namespace {

// --- File names -----------------------------------------------------------

// Unicode letter and digit classes, independent of the process locale.
// Without the C.UTF-8 locale only ASCII letters and digits are kept, which
// errs on the side of dropping characters, never of keeping a separator.
locale_t unicode_ctype() {
  static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

bool allowed_in_file_name(char32_t cp) {
  if (cp < 0x80)
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') || cp == '-' ||
           cp == '_';
  locale_t loc = unicode_ctype();
  return loc != static_cast<locale_t>(nullptr) && iswalnum_l(static_cast<wint_t>(cp), loc) != 0;
}

// The id with everything but letters, digits, "-" and "_" removed: no
// separator, dot or NUL survives, so the name stays inside chats/.
std::string file_stem(std::string_view id) {
  std::string stem;
  for (size_t i = 0; i < id.size();) {
    const platform::Utf8Char ch = platform::decode_utf8(id, i);
    if (ch.length == 0) {
      ++i;
      continue;
    }
    if (allowed_in_file_name(ch.code)) stem.append(id.substr(i, ch.length));
    i += ch.length;
  }
  return stem;
}

struct ChatFile {
  fs::path path;
  std::string key;  // the file name without ".json"; what ChatLock serialises on
};

// Nothing for an id that keeps no character: such ids would all share the
// one file ".json", so they name no chat.
std::optional<ChatFile> chat_path(const std::string& chat_id) {
  if (!is_chat_id(chat_id)) return std::nullopt;
  std::string stem = file_stem(chat_id);
  if (stem.empty()) return std::nullopt;
  return ChatFile{CHATS_DIR() / (stem + ".json"), stem};
}

// --- Reading and writing ----------------------------------------------------

// The chat object in a file; nothing when the file is missing or is not a
// chat (not JSON, a byte-order mark included, nested deeper than
// platform::MAX_JSON_DEPTH, or not an object). A file
// that is there but cannot be opened or read throws UnreadableFile after
// `attempts` tries: it is never taken for a missing one.
std::optional<json> read_chat_file(const fs::path& p, int attempts = FILE_ATTEMPTS) {
  std::optional<std::string> text = read_data_file(p, attempts);
  if (!text) return std::nullopt;
  // The JSON reader would skip a byte-order mark; chat files never carry one.
  if (text->rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  json chat;
  try {
    chat = platform::parse_bounded_json(*text);
  } catch (const json::exception&) {
    return std::nullopt;
  } catch (const platform::TooDeep&) {
    return std::nullopt;
  }
  if (!chat.is_object()) return std::nullopt;
  return chat;
}

void write_chat_file(const fs::path& p, const json& chat) {
  const std::string text = chat.dump(2, ' ', false, json::error_handler_t::replace);
  check_chat_file_size(text.size());
  atomic_write(p, text);
  chat_list_memo().forget(p.filename().string());
}

std::string text_or(const json& chat, const char* field, const std::string& fallback) {
  auto it = chat.find(field);
  if (it == chat.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return fallback;
  return it->get<std::string>();
}

// An untagged chat belongs to the default scope.
std::string scope_of(const json& chat) { return text_or(chat, "scope", std::string(DEFAULT_SCOPE)); }

// Lays `fields` over the stored chat: existing fields keep their place, new
// ones go to the end.
bool patch_file(const ChatFile& file, const json& fields) {
  ChatLock lock(file.key);
  auto chat = read_chat_file(file.path);
  if (!chat) return false;
  for (auto& [k, v] : fields.items()) (*chat)[k] = v;
  write_chat_file(file.path, *chat);
  return true;
}

bool patch_chat(const std::string& chat_id, const json& fields) {
  auto file = chat_path(chat_id);
  return file && patch_file(*file, fields);
}

// --- The list -----------------------------------------------------------------

// One chat file as the list sees it.
struct Listed {
  std::string name;  // the file name
  std::shared_ptr<const ChatSummary> summary;
  std::string key() const { return name.substr(0, name.size() - 5); }
};

// The chats of one scope (every scope when nothing) in list order, and the
// files that are there but could not be read, whose scope nobody knows.
struct Scan {
  std::vector<Listed> chats;
  std::vector<UnreadableFile> unreadable;
};

std::shared_ptr<const ChatSummary> summarise(const std::optional<json>& chat, const std::string& file_key) {
  auto s = std::make_shared<ChatSummary>();
  if (!chat) return s;
  s->is_chat = true;
  s->scope = scope_of(*chat);

  json updated = 0;
  if (auto it = chat->find("updated"); it != chat->end() && it->is_number()) updated = *it;
  json position = nullptr;
  if (auto it = chat->find("position"); it != chat->end() && it->is_number()) position = *it;
  auto messages = chat->find("messages");
  auto pinned = chat->find("pinned");
  auto gen = chat->find("gen");

  json& e = s->entry;
  e = json::object();
  e["id"] = text_or(*chat, "id", file_key);
  e["title"] = text_or(*chat, "title", "Untitled");
  e["model"] = text_or(*chat, "model", "");
  e["scope"] = s->scope;
  e["updated"] = updated;
  e["messages"] = (messages != chat->end() && messages->is_array()) ? messages->size() : 0;
  e["pinned"] = pinned != chat->end() && platform::truthy(*pinned);
  e["position"] = position;
  e["gen"] = gen != chat->end() ? sanitise_gen(*gen) : json::object();

  s->group = e["pinned"].get<bool>() ? 0 : 1;
  s->place = position.is_null() ? -updated.get<double>() : position.get<double>();
  return s;
}

// Files unchanged since the last scan are not read again (chat_list_memo.h).
Scan scan_chats(const std::optional<std::string>& scope) {
  const fs::path folder = CHATS_DIR();
  const std::vector<StampedFile> files = stamped_json_files(folder);
  ChatListMemo& memo = chat_list_memo();
  memo.keep_only(folder, files);

  Scan scan;
  for (const StampedFile& f : files) {
    std::shared_ptr<const ChatSummary> summary = memo.find(f.name, f.stamp);
    if (!summary) {
      const unsigned long long mark = memo.mark();
      const fs::path path = folder / f.name;
      std::optional<json> chat;
      try {
        // One try: a listing must not wait on every troubled file in turn.
        chat = read_chat_file(path, 1);
      } catch (const UnreadableFile& e) {
        scan.unreadable.push_back(e);
        continue;
      }
      summary = summarise(chat, f.name.substr(0, f.name.size() - 5));
      memo.remember(f.name, f.stamp, summary, mark);
    }
    if (!summary->is_chat || (scope && summary->scope != *scope)) continue;
    scan.chats.push_back({f.name, std::move(summary)});
  }

  std::stable_sort(scan.chats.begin(), scan.chats.end(), [](const Listed& a, const Listed& b) {
    return a.summary->group != b.summary->group ? a.summary->group < b.summary->group
                                                : a.summary->place < b.summary->place;
  });
  return scan;
}

// Says once per file that it is left out of the list, however often the
// list is asked for; a file that has recovered and fails again is reported
// again.
void report_unreadable(const std::vector<UnreadableFile>& unreadable) {
  static std::mutex m;
  static std::set<std::string> reported;
  std::set<std::string> now;
  std::lock_guard lock(m);
  for (const UnreadableFile& e : unreadable) {
    const std::string name = e.path().filename().string();
    now.insert(name);
    if (!reported.contains(name))
      platform::print_line("[Quorvel] Chat file " + name + " could not be read (" + e.reason() +
                           "); it is left as it is and not listed.");
  }
  reported = std::move(now);
}

// Two moves in one scope at once would each renumber the whole scope from
// their own view of the order; one at a time keeps the positions a
// permutation.
std::mutex& move_lock() {
  static std::mutex m;
  return m;
}

}  // namespace

std::string new_chat_id() { return platform::random_id(); }

void save_chat(const std::string& chat_id, const json& messages, const std::string& title, const std::string& model,
               const std::string& scope) {
  auto file = chat_path(chat_id);
  if (!file) throw std::invalid_argument("the chat id \"" + chat_id + "\" cannot name a chat file");
  if (!is_message_list(messages)) throw std::invalid_argument("a chat's messages must be role and content texts");
  ChatLock lock(file->key);
  double now = platform::epoch_seconds();

  json created = now;
  std::string kept_title, kept_scope;
  bool pinned = false;
  json position, gen;
  if (auto old = read_chat_file(file->path)) {
    if (auto it = old->find("created"); it != old->end() && it->is_number()) created = *it;
    kept_title = text_or(*old, "title", "");
    kept_scope = text_or(*old, "scope", "");
    if (auto it = old->find("pinned"); it != old->end()) pinned = platform::truthy(*it);
    if (auto it = old->find("position"); it != old->end()) position = *it;
    if (auto it = old->find("gen"); it != old->end()) gen = *it;
  }

  json chat = json::object();
  chat["id"] = chat_id;
  chat["title"] = !kept_title.empty() ? kept_title : !title.empty() ? title : "New chat";
  chat["model"] = model;
  chat["scope"] = !kept_scope.empty() ? kept_scope : !scope.empty() ? scope : std::string(DEFAULT_SCOPE);
  chat["created"] = created;
  chat["updated"] = now;
  chat["pinned"] = pinned;
  chat["messages"] = messages;
  if (!position.is_null()) chat["position"] = position;
  if (gen.is_object() && !gen.empty()) chat["gen"] = gen;
  write_chat_file(file->path, chat);
}

std::optional<json> load_chat(const std::string& chat_id) {
  auto file = chat_path(chat_id);
  if (!file) return std::nullopt;
  return read_chat_file(file->path);
}

bool rename_chat(const std::string& chat_id, const std::string& title) {
  json fields = json::object();
  fields["title"] = title;
  return patch_chat(chat_id, fields);
}

json list_chats(const std::optional<std::string>& scope) {
  Scan scan = scan_chats(scope);
  report_unreadable(scan.unreadable);
  json out = json::array();
  for (const Listed& l : scan.chats) out.push_back(l.summary->entry);
  return out;
}

bool delete_chat(const std::string& chat_id) {
  auto file = chat_path(chat_id);
  if (!file) return false;
  ChatLock lock(file->key);
  std::error_code ec;
  bool removed = fs::remove(file->path, ec);
  chat_list_memo().forget(file->path.filename().string());
  return removed && !ec;
}

bool set_chat_pinned(const std::string& chat_id, bool pinned) {
  json fields = json::object();
  fields["pinned"] = pinned;
  return patch_chat(chat_id, fields);
}

bool move_chat(const std::string& chat_id, long long delta) {
  std::lock_guard serial(move_lock());
  auto file = chat_path(chat_id);
  if (!file) return false;
  auto chat = read_chat_file(file->path);
  if (!chat) return false;

  // Only the chat's own scope is reordered, so one surface's list never
  // disturbs another's. A file that cannot be read may belong to it, and
  // numbering the scope without it would hand its place to another chat.
  Scan scan = scan_chats(scope_of(*chat));
  if (!scan.unreadable.empty()) throw scan.unreadable.front();
  std::vector<Listed>& list = scan.chats;
  auto found = std::find_if(list.begin(), list.end(), [&](const Listed& l) { return l.key() == file->key; });
  if (found == list.end()) return false;
  long long here = found - list.begin();
  long long target = delta > 0 ? here + 1 : here - 1;
  if (target < 0 || target >= static_cast<long long>(list.size())) return false;
  // Pinned chats stay above the others whatever the positions say.
  if (list[here].summary->group != list[target].summary->group) return false;

  std::swap(list[here], list[target]);
  // Only the files whose place changes are written: after the first move
  // of a scope that is the two that swapped.
  for (size_t k = 0; k < list.size(); ++k) {
    const json& stored = list[k].summary->entry.at("position");
    if (stored.is_number_integer() && stored.get<long long>() == static_cast<long long>(k)) continue;
    json fields = json::object();
    fields["position"] = k;
    patch_file(ChatFile{CHATS_DIR() / list[k].name, list[k].key()}, fields);
  }
  return true;
}

json chat_gen(const std::string& chat_id) {
  auto chat = load_chat(chat_id);
  if (!chat) return json::object();
  auto gen = chat->find("gen");
  return gen != chat->end() ? sanitise_gen(*gen) : json::object();
}

bool set_chat_gen(const std::string& chat_id, const json& gen) {
  json cleaned = sanitise_gen(gen);
  if (!cleaned.empty()) {
    json fields = json::object();
    fields["gen"] = std::move(cleaned);
    return patch_chat(chat_id, fields);
  }
  auto file = chat_path(chat_id);
  if (!file) return false;
  ChatLock lock(file->key);
  auto chat = read_chat_file(file->path);
  if (!chat) return false;
  chat->erase("gen");
  write_chat_file(file->path, *chat);
  return true;
}

}  // namespace quorvel::store
