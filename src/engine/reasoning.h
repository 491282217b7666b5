#pragma once
// Reasoning in the prompt: whether a rendered prompt leaves the model inside
// a reasoning block, which model families reason unless told otherwise, and
// how a prompt is finished so that the model skips its reasoning when the
// reasoning mode is "off". The modes themselves are the chat store's
// (persistence/chat_settings.h).

#include <string>
#include <string_view>

namespace quorvel::engine {

// True when the last opening think tag ("<think>" or "<thinking>") of
// `prompt` comes after its last closing one, or there is no closing one:
// the template opened a block and the model will write only its closing
// tag. False for a prompt without an opening tag.
bool prompt_opens_think(std::string_view prompt);

// True for models that reason unless told otherwise: the lower-cased name
// contains "qwen3" or "qwq" and not "coder".
bool reasons_by_default(std::string_view model_name);

// The prompt as the model should see it in reasoning `mode`. Only "off"
// changes anything, and only by appending: "</think>\n\n" when the prompt
// leaves the model inside a block; else, for a family that reasons by
// default and a prompt not already ending (trailing whitespace aside) with
// "</think>", an empty finished block "<think>\n\n</think>\n\n". Either way
// the model takes its reasoning as done and answers at once.
std::string apply_reasoning_mode(std::string_view model_name, std::string prompt, std::string_view mode);

}  // namespace quorvel::engine
