#pragma once
// The cloud providers the program knows, in the order the dialog lists
// them. One adapter serves every provider whose format is "openai".

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "persistence/settings.h"

namespace quorvel::engine::cloud {

// The product's address that OpenRouter shows beside calls it passes on.
inline constexpr std::string_view PRODUCT_URL = "https://quorvel.app";
inline constexpr std::string_view PRODUCT_NAME = "Quorvel Inference";

struct Provider {
  std::string_view id;
  std::string_view label;
  std::string_view note;
  std::string_view fmt;  // the wire format; only "openai" is spoken
  const store::Setting<std::string_view>* base;  // the API's address, a setting
  std::string_view signup;                        // where a user gets a key
  std::array<std::pair<std::string_view, std::string_view>, 2> headers;  // extra; empty names unused
  std::array<std::string_view, 2> drop_params;                            // body keys it refuses
};

inline constexpr std::array<Provider, 3> CLOUD{{
    {"openrouter", "OpenRouter", "One key, most models (Claude, Gemini, GPT, Llama\u2026).", "openai",
     &store::settings::CLOUD_BASE_OPENROUTER, "https://openrouter.ai/keys",
     {{{"HTTP-Referer", PRODUCT_URL}, {"X-Title", PRODUCT_NAME}}}, {}},
    {"openai", "OpenAI", "GPT models direct from OpenAI.", "openai", &store::settings::CLOUD_BASE_OPENAI,
     "https://platform.openai.com/api-keys", {}, {}},
    {"cerebras", "Cerebras",
     "Wafer-scale inference \u2014 extremely fast on open-weight models (Llama, GPT-OSS, GLM). Third-party service: "
     "your messages are sent to Cerebras under their terms.",
     "openai", &store::settings::CLOUD_BASE_CEREBRAS, "https://cloud.cerebras.ai", {},
     {"frequency_penalty", "presence_penalty"}},
}};

// The entry of `id`, usable for calls. Throws CloudError "unknown provider:
// {id}" for an id not listed, "{label} isn't supported yet" for a format
// not spoken.
const Provider& resolve(std::string_view id);

}  // namespace quorvel::engine::cloud
