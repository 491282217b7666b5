/*
 * Decides whether a rendered prompt leaves the model inside a think block, and for mode "off"
 * appends closing text so the model answers without reasoning. apply_reasoning_mode asks
 * prompt_opens_think first and only then falls back to the model-family check of
 * reasons_by_default; all three work on plain strings and share no state.
 */
#include "engine/reasoning.h"

#include "engine/stream_filters.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace {

constexpr std::size_t npos = std::string_view::npos;

// The last position of any of `tags` in `text`; npos when none occurs.
template <typename Tags>
std::size_t last_of(std::string_view text, const Tags& tags) {
  std::size_t last = npos;
  for (std::string_view tag : tags) {
    const std::size_t p = text.rfind(tag);
    // Keeps the greatest position over all tags. "<think>" is a prefix of "<thinking>", so its
    // rfind also lands on the start of a "<thinking>" tag.
    if (p != npos && (last == npos || p > last)) last = p;
  }
  return last;
}

}  // namespace

bool prompt_opens_think(std::string_view prompt) {
  const std::size_t open = last_of(prompt, THINK_OPEN_TAGS);
  if (open == npos) return false;
  const std::size_t close = last_of(prompt, THINK_CLOSE_TAGS);
  // A close tag after the last open tag means the block is finished. For example, an open tag at
  // 10 and a close tag at 40 give false.
  return close == npos || close < open;
}

bool reasons_by_default(std::string_view model_name) {
  const std::string name = platform::to_lower(model_name);
  const bool family = name.find("qwen3") != npos || name.find("qwq") != npos;
  return family && name.find("coder") == npos;
}

std::string apply_reasoning_mode(std::string_view model_name, std::string prompt, std::string_view mode) {
  if (mode != "off") return prompt;
  if (prompt_opens_think(prompt)) {
    prompt += "</think>\n\n";
  } else if (reasons_by_default(model_name)) {
    // The check trims first, so a prompt already ending in "</think>\n" does not get a second,
    // empty block.
    if (!platform::trim(prompt).ends_with("</think>")) prompt += "<think>\n\n</think>\n\n";
  }
  return prompt;
}

}  // namespace quorvel::engine
