// The live-data phrases and the words stripped from a message to make its
// query.

#include "engine/search_intent.h"

#include <array>

#include "platform/pattern.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace {

// Each phrase is matched as a substring of the lowercased message; the array size must match the
// number of entries.
constexpr std::array<std::string_view, 22> LIVE_DATA_PHRASES{
    "weather", "temperature", "forecast", "raining", "snowing", "how hot", "how cold", "will it rain",
    "degrees outside", "news", "headlines", "latest", "breaking", "right now", "stock price", "share price",
    "exchange rate", "who won", "final score", "release date", "opening hours", "open right now"};

// A greeting is a word of its own ("hi" is not the start of "highest").
const platform::Pattern& greeting() {
  static const platform::Pattern pattern(R"(^(?:hey|hi|hello|okay|ok)\b[,!.\s]*)", platform::Pattern::CASELESS);
  return pattern;
}

// Matches are replaced by a space rather than removed, so the words on either side stay apart
// until collapse_spaces folds the blanks.
const platform::Pattern& request_words() {
  static const platform::Pattern pattern(
      R"(\b(?:please|for\s+me|can\s+you|could\s+you|would\s+you|will\s+you)"
      R"(|(?:use\s+the\s+internet|access\s+the\s+internet|go\s+online)(?:\s+and)?)"
      R"(|search(?:\s+(?:the\s+web|online|the\s+internet))?(?:\s+for)?)"
      R"(|look\s+up|google|check)\b)",
      platform::Pattern::CASELESS);
  return pattern;
}

// Strips blanks and the marks ?, ! and . from both ends, never from the middle.
std::string_view without_end_marks(std::string_view s) {
  const auto mark = [](char c) { return c == ' ' || c == '?' || c == '!' || c == '.'; };
  while (!s.empty() && mark(s.front())) s.remove_prefix(1);
  while (!s.empty() && mark(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> detect_search_intent(std::string_view message) {
  const std::string lower = platform::to_lower(message);
  bool live = false;
  // A single phrase found anywhere is enough; the other phrases cannot change the result.
  for (std::string_view phrase : LIVE_DATA_PHRASES) live = live || lower.find(phrase) != std::string::npos;
  if (!live) return std::nullopt;

  const std::string_view trimmed = platform::trim(message);
  std::string query = greeting().replace(trimmed, "", true);
  query = request_words().replace(query, " ");
  query = platform::collapse_spaces(query);
  const std::string_view left = without_end_marks(query);
  // Every phrase holds letters that survive trimming, so a live-data message always gets a query
  // that is not empty. "Hey, can you check the latest news for me?" loses "Hey, ", then "can you",
  // "check" and "for me", and ends as "the latest news".
  return std::string(left.empty() ? trimmed : left);
}

}  // namespace quorvel::engine
