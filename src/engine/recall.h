#pragma once
// Recall of an earlier chat by its title: a user may ask about a saved
// conversation ("what did we decide in my Trip Planning chat?") and the
// model is given that chat's contents to answer from. Detection is
// conservative, so that everyday uses of the word "chat" never trigger it:
// a message must name a chat ("chat", "conversation" or "thread", not
// followed by a word of the interface such as "panel" or "history") and ask
// to look into it ("look", "read", "what did we", ...).
//
// Chats of every scope are candidates, those of the other roles and of the
// sibling app's "ombry:" scopes as much as the asking role's own. Recall
// only reads the chat store (which must be loaded, persistence/store.h) and
// reads its listing afresh at every call.

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/turn_sources.h"

namespace quorvel::engine {

// The longest title a message can name, in characters and in words.
inline constexpr std::size_t RECALL_TARGET_CHARS = 60;
inline constexpr std::size_t RECALL_TARGET_WORDS = 5;

// How many characters of a chat's messages one recall block holds at most.
inline constexpr std::size_t RECALL_BUDGET = 8000;

// The title `message` asks to look into, in the letter case the user wrote
// it and without surrounding quotes or a leading "my", "the", "that", "our",
// "a" or "an"; none when the message does not ask for an earlier chat, or
// names it only by words such as "previous", "this" or "last". Never throws.
std::optional<std::string> extract_recall_target(const std::string& message);

// The whole stored chat (with its messages) whose title best matches
// `target`, whatever its scope; none when no title matches well enough or
// the best one cannot be loaded. Titles are compared without regard to
// ASCII case or runs of whitespace: an equal title is the best match, then
// one that contains the target or is contained in it, then one that shares
// most of its distinct words (at least five sevenths of them). Between
// equal matches the chat listed first by the chat store wins (pinned first,
// then by manual position, then newest). A listing that cannot be read
// counts as empty.
std::optional<nlohmann::ordered_json> find_chat_by_title(const std::string& target);

// The recall of `target`: the best-matching chat's messages as a block of
// reference text for the model, "User: " or "Assistant: " before each, at
// most `budget` characters of them (the rest cut off and a note saying so),
// with `msg_count` counting every message; or, when no chat matches, a
// notice telling the model that none exists and that it must not invent one.
Recall build_recall_block(const std::string& target, std::size_t budget = RECALL_BUDGET);

}  // namespace quorvel::engine
