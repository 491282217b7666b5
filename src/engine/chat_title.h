#pragma once
// The title a conversation gets when it is first saved: its opening
// question, shortened to fit a line of the chat list.

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/generate_request.h"

namespace quorvel::engine {

// Longest title, in characters, before it is cut and "…" appended.
inline constexpr std::size_t TITLE_CHARS = 48;

// The content of the first user message of `history`, with every run of
// whitespace (Unicode's, not only ASCII's) turned into one space and the
// ends trimmed; longer than TITLE_CHARS characters, its first TITLE_CHARS
// characters followed by "…". "New chat" when that leaves nothing or there
// is no user message.
std::string chat_title(const std::vector<runtime::Message>& history);

}  // namespace quorvel::engine
