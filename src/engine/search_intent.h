#pragma once
// Questions that plainly need live data (the weather, the news, prices,
// scores) are searched for at once, without asking the model first whether
// it wants to search: a model would often answer them from memory.

#include <optional>
#include <string>
#include <string_view>

namespace quorvel::engine {

// The query to search for when `message` asks about live data (it holds one
// of the live-data phrases, in any case, even inside a longer word: "news"
// in "newsletter"); none otherwise.
//
// The query is the message without a leading greeting and without the
// words that only ask for a search ("please", "can you", "search the web
// for", "look up", "check", …), blanks folded, and no "?", "!" or "." at
// its ends: "Hey, can you check the latest news for me?" searches for "the
// latest news". When nothing else is left, the trimmed message itself.
std::optional<std::string> detect_search_intent(std::string_view message);

}  // namespace quorvel::engine
