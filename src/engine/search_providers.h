#pragma once
// The web search providers the program knows, in the order the Internet
// panel lists them, and which of them the user has chosen.

#include <array>
#include <string>
#include <string_view>

#include "persistence/settings.h"

namespace quorvel::engine::search {

struct Provider {
  std::string_view id;
  std::string_view name;
  bool needs_key;
  std::string_view badge;
  std::string_view blurb;
  std::string_view signup;                        // where a user gets a key; empty when none is needed
  const store::Setting<std::string_view>* base;  // the service's address, a setting
};

inline constexpr std::string_view DEFAULT_PROVIDER = "duckduckgo";

inline constexpr std::array<Provider, 4> PROVIDERS{{
    {"duckduckgo", "DuckDuckGo", false, "Free \u00b7 no key",
     "No signup, works instantly. Best-effort; may rate-limit under heavy use.", "",
     &store::settings::SEARCH_BASE_DUCKDUCKGO},
    {"serper", "Serper", true, "2,500 free \u00b7 no card",
     "Google search results as clean JSON. 2,500 free searches on signup.", "https://serper.dev",
     &store::settings::SEARCH_BASE_SERPER},
    {"tavily", "Tavily", true, "Built for AI", "Search built for LLMs / RAG. 1,000 free requests per month.",
     "https://app.tavily.com", &store::settings::SEARCH_BASE_TAVILY},
    {"brave", "Brave Search", true, "Independent index",
     "Privacy-first 40-billion-page index of its own. ~1,000 free queries/month.", "https://brave.com/search/api/",
     &store::settings::SEARCH_BASE_BRAVE},
}};

// The entry of `id`, or nullptr for an id not listed.
const Provider* find_provider(std::string_view id);

// The provider searches go to: the stored choice when it is listed, else
// DuckDuckGo. Reads the configuration; throws as the store does.
const Provider& active_provider();

// The key stored for `id`, trimmed; "" when none is stored (or it is not
// text). Reads the configuration; throws as the store does.
std::string provider_key(std::string_view id);

}  // namespace quorvel::engine::search
