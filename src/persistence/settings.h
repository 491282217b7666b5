#pragma once
// Every config.json key the program reads, with its type and its default,
// in the order the defaults are merged into a read configuration. The
// store builds its defaults from this table, and every reader (the engine,
// both APIs, later the window's dialogs) names a key through it: no default
// is written anywhere else.
//
// A value stored by hand may have any type; read() takes it loosely (see
// platform/loose_json.h) and falls back to the key's default when it makes
// no sense. Ranges that values are clamped to live with the operations that
// clamp them (chat_settings.h for sampling values).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "persistence/store.h"

namespace quorvel::store {

// One key of the configuration and the value it has until one is stored.
template <typename T>
struct Setting {
  std::string_view key;
  T fallback;
};

// A key whose value is an object of its own (provider keys), {} by default.
struct ObjectSetting {
  std::string_view key;
};

namespace settings {

inline constexpr Setting<std::string_view> MODELS_DIR{"models_dir", ""};
inline constexpr Setting<std::int64_t> CONTEXT_SIZE{"context_size", 8192};
inline constexpr Setting<std::int64_t> MAX_TOKENS{"max_tokens", 512};
inline constexpr Setting<double> TEMPERATURE{"temperature", 0.7};
inline constexpr Setting<double> TOP_P{"top_p", 0.9};
inline constexpr Setting<std::int64_t> TOP_K{"top_k", 40};
inline constexpr Setting<double> REPEAT_PENALTY{"repeat_penalty", 1.1};
inline constexpr Setting<std::string_view> SYSTEM_PROMPT{"system_prompt", ""};
inline constexpr Setting<std::string_view> ACCENT_COLOR{"accent_color", "#ffffff"};
inline constexpr Setting<bool> INTERNET_ENABLED{"internet_enabled", false};
inline constexpr Setting<bool> AWAY_MODE{"away_mode", false};
inline constexpr Setting<bool> CLOUD_ENABLED{"cloud_enabled", false};
inline constexpr Setting<std::string_view> CLOUD_PROVIDER{"cloud_provider", "openrouter"};
inline constexpr Setting<std::string_view> CLOUD_MODEL{"cloud_model", ""};
inline constexpr ObjectSetting CLOUD_KEYS{"cloud_keys"};
inline constexpr Setting<std::string_view> SEARCH_PROVIDER{"search_provider", "duckduckgo"};
inline constexpr ObjectSetting SEARCH_KEYS{"search_keys"};
inline constexpr Setting<std::string_view> PROMPT_TEMPLATE{"prompt_template", "auto"};
inline constexpr Setting<std::int64_t> API_MAX_TOKENS{"api_max_tokens", 2048};
inline constexpr Setting<std::string_view> REASONING{"reasoning", "hidden"};
// Null hands the choice to the edition (every layer on a GPU edition, none
// elsewhere); see runtime/hardware.h.
inline constexpr Setting<std::nullptr_t> GPU_LAYERS{"gpu_layers", nullptr};
inline constexpr Setting<bool> CPU_MOE{"cpu_moe", false};
inline constexpr Setting<std::int64_t> N_CPU_MOE{"n_cpu_moe", 0};
inline constexpr Setting<bool> WELCOMED{"welcomed", false};

// Keys outside the merged defaults: absent until the program stores them.
inline constexpr Setting<bool> API_AUTH_REQUIRED{"api_auth_required", true};
inline constexpr Setting<std::string_view> API_TOKEN{"api_token", ""};
// Where each cloud provider's chat-completions API lives; set by hand only
// to reach the provider through a gateway of one's own (or, in tests, a
// stand-in server).
inline constexpr Setting<std::string_view> CLOUD_BASE_OPENROUTER{"cloud_base_openrouter", "https://openrouter.ai/api/v1"};
inline constexpr Setting<std::string_view> CLOUD_BASE_OPENAI{"cloud_base_openai", "https://api.openai.com/v1"};
inline constexpr Setting<std::string_view> CLOUD_BASE_CEREBRAS{"cloud_base_cerebras", "https://api.cerebras.ai/v1"};
// Where each web search provider's service lives (scheme, host and port,
// no path); set by hand only to reach a provider through a gateway of
// one's own (or, in tests, a stand-in server).
inline constexpr Setting<std::string_view> SEARCH_BASE_DUCKDUCKGO{"search_base_duckduckgo", "https://html.duckduckgo.com"};
inline constexpr Setting<std::string_view> SEARCH_BASE_SERPER{"search_base_serper", "https://google.serper.dev"};
inline constexpr Setting<std::string_view> SEARCH_BASE_TAVILY{"search_base_tavily", "https://api.tavily.com"};
inline constexpr Setting<std::string_view> SEARCH_BASE_BRAVE{"search_base_brave", "https://api.search.brave.com"};
// For tests only, and never shown by the window: loopback "address:port"
// pairs ("127.0.0.1:8080", "[::1]:8080"), separated by commas, that
// reading a result's page may connect to although they are local. Entries
// that are not loopback addresses are ignored.
inline constexpr Setting<std::string_view> TEST_PAGE_ADDRESSES{"test_page_addresses", ""};

}  // namespace settings

// The merged defaults of a configuration, in table order.
const nlohmann::ordered_json& defaults();

// The stored value of a key, read loosely, or its default: truth for a flag,
// a whole number (never true/false) for a count, a number for a decimal
// setting, text for a text setting.
bool read(const Setting<bool>& setting);
std::int64_t read(const Setting<std::int64_t>& setting);
double read(const Setting<double>& setting);
std::string read(const Setting<std::string_view>& setting);
// The stored value as it is (null by default).
nlohmann::ordered_json read(const Setting<std::nullptr_t>& setting);

// Stores `value` under the setting's key and writes the configuration back;
// throws as set() in store.h does.
template <typename T>
void set(const Setting<T>& setting, const nlohmann::ordered_json& value) {
  set(std::string(setting.key), value);
}

}  // namespace quorvel::store
