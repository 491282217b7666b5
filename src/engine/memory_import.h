#pragma once
// Bringing in what another chat assistant knows about the user. The window
// shows a prompt for the user to give that assistant; the user pastes its
// answer back, and parse_summary splits the pasted text into short, clean,
// third-person facts to review before they go into the memory store
// (persistence/memory_store.h). Pure text work: nothing leaves the machine,
// and nothing is stored here.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// An assistant the user may ask for a summary: its id, the name the window
// shows, and the phrase its prompt adds to the common request.
struct SummaryProvider {
  std::string_view id;
  std::string_view label;
  std::string_view extra;
};

inline constexpr std::array<SummaryProvider, 4> SUMMARY_PROVIDERS{{
    {"chatgpt", "ChatGPT", ", drawing on our conversations and your saved memory about me"},
    {"claude", "Claude", ", drawing on our conversations and anything you remember about me"},
    {"gemini", "Gemini", ", drawing on our conversations and anything you have saved about me"},
    {"other", "Another assistant", ""},
}};

// At most this many facts come out of one paste, each at most this many
// characters long.
inline constexpr std::size_t MAX_SUMMARY_FACTS = 200;
inline constexpr std::size_t MAX_SUMMARY_FACT_LENGTH = 500;

// The text the user gives assistant `id`; the "other" one for an id not in
// SUMMARY_PROVIDERS.
std::string provider_prompt(std::string_view id);

// The facts of a pasted summary, in order of appearance. A bulleted list
// (two or more bullet or numbered lines) gives its items and ignores every
// other line; otherwise two or more lines give one fact each, headings
// ("Work:") skipped; otherwise the text is split into sentences and a
// sentence of one word is dropped. Each fact loses its bullet, Markdown
// marks, lead-ins ("Based on our chats, …") and trailing full stops, and
// is turned from the second person into the third ("You are" → "The user
// is", "your" → "their"). Preambles and sign-offs ("Here is…", "I hope…")
// are dropped. Facts are cut to `max_length` characters; a fact already
// given (in any letter case) is dropped; at most `max_entries` come back.
// Never fails: what cannot be used is left out.
std::vector<std::string> parse_summary(std::string_view text, std::size_t max_entries = MAX_SUMMARY_FACTS,
                                       std::size_t max_length = MAX_SUMMARY_FACT_LENGTH);

}  // namespace quorvel::engine
