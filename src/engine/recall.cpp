/*
 * Finds a saved chat that a user message names and turns its messages into reference text for the
 * model. extract_recall_target first requires both a chat noun and a recall verb, then tries the
 * three title patterns in order and keeps the first cleaned candidate that passes the length and
 * stopword checks. find_chat_by_title scores every listed title against that target, and
 * build_recall_block formats the winner within a character budget or writes a not-found notice.
 * The compiled patterns are function-local statics, built once on first use and only read
 * afterwards.
 */
#include "engine/recall.h"

#include <algorithm>
#include <array>
#include <set>
#include <string_view>
#include <vector>

#include "persistence/chat_store.h"
#include "platform/pattern.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace {

using json = nlohmann::ordered_json;
using platform::Pattern;

// Words that never make a title on their own.
constexpr std::array<std::string_view, 22> RECALL_STOPWORDS{
    "this one", "a",       "an",      "my",       "new",          "our",          "the",   "chat",
    "last",     "next",    "same",    "that",     "this",         "chats",        "other", "thread",
    "another",  "current", "threads", "previous", "conversation", "conversations"};

// Words that point at the chat the user is in, not at an earlier one.
constexpr std::array<std::string_view, 5> CURRENT_CHAT_WORDS{"here", "same", "this", "current", "present"};

// Nouns naming a chat, as whole words.
constexpr std::string_view CHAT_NOUNS = "chat|conversation|thread";

// Words of the interface: a chat noun followed by a word beginning with one
// of these ("chat panel", "chat tabs", "conversation history") speaks of the
// program, not of a saved chat. "titled" begins like "title" but introduces
// a title, so it does not count.
constexpr std::string_view UI_WORDS =
    "panel|list|button|view|window|tab|box|icon|bar|title|titles|history|area|management|item|row|feature|ui|"
    "design|styling|widget|screen|input|composer";

// Each alternative is wrapped in \b...\b and matched caselessly. Multi-word entries such as "pull
// up" only match with the single space written here.
constexpr std::string_view RECALL_VERBS =
    "look|looked|looking|check|checked|read|recall|dig|dug|refer|revisit|reopen|re-open|pull up|pulled up|go back|"
    "going back|went back|scroll back|search|find|open|remember|remind|discussed|talked about|went over|"
    "brought up|see what|what did we|show me";

std::string chat_noun() {
  // The lookahead rejects a chat noun followed by an interface word, unless that word is "titled".
  // UI words carry no closing \b, so "chat tabs" is rejected through "tab", and "chat titled"
  // would be rejected through "title" without the inner exception. "chat history" fails here,
  // while "chat about" passes.
  return "\\b(?:" + std::string(CHAT_NOUNS) + ")\\b(?!\\s+(?!titled\\b)(?:" + std::string(UI_WORDS) + "))";
}

const Pattern& chat_noun_pattern() {
  static const Pattern pattern(chat_noun(), Pattern::CASELESS);
  return pattern;
}

const Pattern& recall_verb_pattern() {
  static const Pattern pattern("\\b(?:" + std::string(RECALL_VERBS) + ")\\b", Pattern::CASELESS);
  return pattern;
}

// Where a title may stand, tried in this order; group 1 is the title, as
// short as the pattern allows.
const std::array<Pattern, 3>& title_patterns() {
  // The first pattern whose cleaned capture passes acceptable() wins. An explicit
  // "called/titled/about" title is therefore preferred over the possessive and prepositional
  // forms.
  static const std::array<Pattern, 3> patterns{
      // "the chat called Trip Planning?", up to punctuation, a dash between
      // spaces or the end.
      Pattern(chat_noun() + "\\s+(?:called|titled|named|about|regarding)\\s+(.+?)(?=[?.!,\u2014\u2013]|\\s-\\s|$)",
              Pattern::CASELESS),
      // "my Trip Planning chat"
      Pattern("\\b(?:my|the|that|our)\\s+(.+?)\\s+" + chat_noun(), Pattern::CASELESS),
      // "in our Trip Planning chat"
      Pattern("\\b(?:in|from|into|inside|within)\\s+(?:(?:my|the|that|our)\\b)?\\s*(.+?)\\s+" + chat_noun(),
              Pattern::CASELESS),
  };
  return patterns;
}

// Whitespace, straight and curly quotes at either end of a title.
const Pattern& title_wrapping() {
  static const Pattern pattern("^[\\s'\"\u201C\u201D\u2018\u2019]+|[\\s'\"\u201C\u201D\u2018\u2019]+$");
  return pattern;
}

const Pattern& leading_article() {
  static const Pattern pattern("^(?:my|the|that|our|a|an)\\s+", Pattern::CASELESS);
  return pattern;
}

const Pattern& word_pattern() {
  static const Pattern pattern("\\S+");
  return pattern;
}

std::vector<std::string> words_of(std::string_view s) {
  std::vector<std::string> words;
  for (const platform::Match& m : word_pattern().search_all(s)) words.emplace_back(m.text());
  return words;
}

template <std::size_t N>
bool is_one_of(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

std::string cleaned(std::string_view candidate) {
  // Quotes come off first, so an article inside them, as in “the Budget”, can then be stripped as
  // well.
  const std::string unwrapped = title_wrapping().replace(candidate, "");
  return std::string(platform::trim_unicode(leading_article().replace(unwrapped, "", true)));
}

bool acceptable(const std::string& title) {
  // Length is counted in UTF-8 characters, not bytes, so accented titles are measured as the user
  // sees them.
  if (title.empty() || platform::utf8_length(title) > RECALL_TARGET_CHARS) return false;
  const std::vector<std::string> words = words_of(platform::to_lower(title));
  // A title whose first word is "this", "here", "current" and so on points at the present chat, so
  // it is refused. A title of more than five words is also refused.
  if (words.empty() || is_one_of(CURRENT_CHAT_WORDS, words.front()) || words.size() > RECALL_TARGET_WORDS) return false;
  // This refuses titles made only of generic words. For example, "previous" or "last thread" never
  // becomes a target.
  return !std::all_of(words.begin(), words.end(), [](const std::string& w) {
    return is_one_of(RECALL_STOPWORDS, w) || is_one_of(CURRENT_CHAT_WORDS, w);
  });
}

double title_score(const std::string& target, const std::string& title) {
  if (title == target) return 1.0;
  // Containment is by substring, not by whole words: "budget" inside "budgeting ideas" scores
  // 0.85.
  if (title.find(target) != std::string::npos || target.find(title) != std::string::npos) return 0.85;
  const std::vector<std::string> a = words_of(target), b = words_of(title);
  const std::set<std::string> mine(a.begin(), a.end()), theirs(b.begin(), b.end());
  std::set<std::string> either = mine;
  either.insert(theirs.begin(), theirs.end());
  const auto shared = static_cast<double>(
      std::count_if(mine.begin(), mine.end(), [&](const std::string& w) { return theirs.count(w) > 0; }));
  // Word overlap is capped at 0.7 times shared/union. For "trip budget" against "trip planning", 1
  // shared word out of 3 gives about 0.23.
  return either.empty() ? 0.0 : 0.7 * shared / static_cast<double>(either.size());
}

// Equality (1.0) and containment (0.85) always pass. Word overlap passes only when at least 5/7 of
// the union of words is shared.
constexpr double MATCH_THRESHOLD = 0.5;

// Gives an empty string for a non-object input, a missing key or a non-string value. Malformed
// store entries then read as untitled, or as the assistant role.
std::string text_field(const json& object, const char* key) {
  if (!object.is_object()) return {};
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> extract_recall_target(const std::string& message) {
  // These cheap whole-message gates run before any title pattern. Both words may appear anywhere,
  // in either order.
  if (!chat_noun_pattern().found_in(message) || !recall_verb_pattern().found_in(message)) return std::nullopt;
  for (const Pattern& pattern : title_patterns()) {
    const std::optional<platform::Match> m = pattern.search(message);
    if (!m) continue;
    // Each title pattern captures group 1 in every match, so the capture can be dereferenced.
    std::string title = cleaned(*m->group(1));
    if (acceptable(title)) return title;
  }
  return std::nullopt;
}

std::optional<json> find_chat_by_title(const std::string& target) {
  // Both sides are lower-cased and have their spaces collapsed, so "Trip  Planning" and "trip
  // planning" compare equal.
  const std::string wanted = platform::collapse_spaces(platform::to_lower(target));
  if (wanted.empty()) return std::nullopt;
  json chats;
  try {
    // No scope is passed, so chats of every role and scope are candidates.
    chats = store::list_chats(std::nullopt);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const json* best = nullptr;
  double best_score = 0.0;
  for (const json& chat : chats) {
    const std::string title = platform::collapse_spaces(platform::to_lower(text_field(chat, "title")));
    if (title.empty()) continue;
    const double score = title_score(wanted, title);
    // The first chat is always taken, even at score 0, and the threshold below rejects it if
    // needed. The strict ">" keeps the earlier-listed chat on ties.
    if (!best || score > best_score) {
      best = &chat;
      best_score = score;
    }
  }
  if (!best || best_score < MATCH_THRESHOLD) return std::nullopt;
  try {
    // A missing id becomes an empty string. Any throw from the load is reported as no match.
    return store::load_chat(text_field(*best, "id"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Recall build_recall_block(const std::string& target, std::size_t budget) {
  Recall recall;
  recall.target = target;
  const std::optional<json> chat = find_chat_by_title(target);
  if (!chat) {
    recall.label = target;
    // The notice is written in the user's voice, like the found-chat header, because it is fed to
    // the model as context.
    recall.block = "I asked to look in a saved chat matching \"" + target +
                   "\", but no chat with a matching title exists. Tell me you could not find a chat by that name and "
                   "ask me to check the exact title in my chat list. Do NOT invent or guess its contents.";
    return recall;
  }

  std::string title = text_field(*chat, "title");
  if (title.empty()) title = "Untitled";
  const auto messages = chat->find("messages");
  const json none = json::array();
  // Missing or non-array messages count as an empty list, which leaves only the header and the
  // begin/end markers.
  const json& list = messages != chat->end() && messages->is_array() ? *messages : none;

  std::vector<std::string> lines{
      "Here is the full content of my saved chat titled \"" + title +
          "\". Read it and use ONLY this material to answer what I ask next \u2014 quote or summarise the relevant "
          "parts, and if what I want is not in it, say so plainly.",
      "\n--- BEGIN CHAT: " + title + " ---"};
  std::size_t used = 0;
  bool truncated = false;
  for (const json& message : list) {
    const std::string entry = std::string(text_field(message, "role") == "user" ? "User" : "Assistant") + ": " +
                              std::string(platform::trim_unicode(text_field(message, "content")));
    const std::size_t length = platform::utf8_length(entry);
    // The budget counts only entry text, not the header, markers or newlines. For example, with a
    // budget of 8000, 7990 used and a 30-character entry, a 10-character prefix is kept and the
    // loop stops.
    if (used + length > budget) {
      // used never exceeds budget, because an entry is added whole only when it fits, so this
      // subtraction cannot wrap.
      lines.emplace_back(platform::utf8_prefix(entry, budget - used));
      truncated = true;
      break;
    }
    lines.push_back(entry);
    used += length;
  }
  lines.push_back("--- END CHAT: " + title + " ---");
  if (truncated) lines.emplace_back("[Note: that chat was long, so it was truncated above.]");

  // Lines are joined with "\n". The marker line already starts with "\n", which leaves a blank
  // line before it.
  for (std::size_t i = 0; i < lines.size(); ++i) recall.block += (i ? "\n" : "") + lines[i];
  recall.matched = true;
  recall.label = title;
  // Counts every message in the chat, including any cut off by the budget.
  recall.msg_count = list.size();
  return recall;
}

}  // namespace quorvel::engine
