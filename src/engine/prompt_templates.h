#pragma once
// The eight built-in prompt layouts, the stop markers that end a model's
// turn in each, and the choice of layout from a model's name. They serve
// when a model carries no chat template of its own (or it is unusable, or
// the user asked for the built-in one), and always on the native backend.
// None writes a beginning-of-sequence token: tokenising the prompt adds it.

#include <array>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/generate_request.h"

namespace quorvel::engine {

// The stop markers of one built-in layout, most telling first.
struct TemplateStops {
  std::string_view key;  // "chatml", "danube", "phi3", "gemma", "mistral", "zephyr", "llama2", "llama3"
  std::array<std::string_view, 4> markers;  // the first `count` are used
  std::size_t count;
  std::span<const std::string_view> stops() const { return {markers.data(), count}; }
};

// Every built-in layout and its stop markers; llama3 last, as the fallback.
inline constexpr std::array<TemplateStops, 8> TEMPLATE_STOPS{{
    {"chatml", {"<|im_end|>", "<|im_start|>"}, 2},
    {"danube", {"</s>", "<|prompt|>", "<|answer|>"}, 3},
    {"phi3", {"<|end|>", "<|user|>", "<|system|>", "<|endoftext|>"}, 4},
    {"gemma", {"<end_of_turn>", "<start_of_turn>"}, 2},
    {"mistral", {"</s>", "[INST]"}, 2},
    {"zephyr", {"</s>", "<|user|>", "<|system|>"}, 3},
    {"llama2", {"</s>", "[INST]"}, 2},
    {"llama3", {"<|eot_id|>", "<|end_of_text|>", "<|start_header_id|>"}, 3},
}};

// Every turn marker worth watching, whichever template rendered the prompt:
// those of TEMPLATE_STOPS plus the markers of other common templates, each
// once, longest first (so a marker is matched before a shorter one that
// shares its start).
inline constexpr std::array<std::string_view, 23> ALL_TURN_MARKERS{
    "<|END_OF_TURN_TOKEN|>",
    "<|start_header_id|>",
    "<|start_of_role|>",
    "<|end_of_turn|>",
    "<|end_of_text|>",
    "<start_of_turn>",
    "<|end_of_role|>",
    "<|role_start|>",
    "<|endoftext|>",
    "<end_of_turn>",
    "<|im_start|>",
    "<|role_end|>",
    "<|eot_id|>",
    "<|im_end|>",
    "<|prompt|>",
    "<|answer|>",
    "<|system|>",
    "<|im_sep|>",
    "<|user|>",
    "<|end|>",
    "<|eot|>",
    "[INST]",
    "</s>",
};

// The layout for a model, by the first rule its lower-cased name matches;
// fine-tuned families come before their base families, and anything
// unknown gets "llama3".
std::string_view detect_template(std::string_view model_name);

// `system` and `messages` in the layout `key` (an unknown key gives
// llama3's), ending where the model's answer begins. An empty system text
// writes nothing; layouts without a system block put it in front of the
// first user message (gemma: only when the first message is the user's).
std::string render_template(std::string_view key, const std::string& system,
                            const std::vector<runtime::Message>& messages);

// render_template with the layout detected from `model_name`.
std::string build_chat_prompt(std::string_view model_name, const std::string& system,
                              const std::vector<runtime::Message>& messages);

// A fresh copy of the stop markers of layout `key`; any other key gives
// llama3's.
std::vector<std::string> stop_sequences(std::string_view key);

// The stop markers for a rendered `prompt`: the turn markers that occur in
// it (ALL_TURN_MARKERS order), then those of layout `key` not among them,
// less any marker that occurs in the messages' own text (so an answer is
// never cut where the user wrote a marker). When that leaves nothing, the
// layout's whole list.
std::vector<std::string> stops_from_prompt(std::string_view prompt, std::string_view key,
                                           const std::vector<runtime::Message>& messages);

}  // namespace quorvel::engine
