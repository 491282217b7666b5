// Web search against stand-in providers on 127.0.0.1: what each provider
// is sent and how its answer is read, how its failures surface, and which
// provider and key a search uses.

#include "engine/web_search.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/search_providers.h"
#include "fake_web.h"
#include "search_results.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::json;
using namespace engine::search;

// A data folder of the test's own with every provider's address on the
// stand-in.
class WebSearchTest : public ::testing::Test {
 protected:
  // The environment is redirected before store::load so every setting read or written below lands
  // in this test's temporary folder; then every provider's base address is pointed at the local
  // fake server.
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    platform::set_env("XDG_CONFIG_HOME", (home_ / "config").string());
    store::load();
    store::set(store::settings::SEARCH_BASE_DUCKDUCKGO, web_.url());
    store::set(store::settings::SEARCH_BASE_SERPER, web_.url("/"));
    store::set(store::settings::SEARCH_BASE_TAVILY, web_.url());
    store::set(store::settings::SEARCH_BASE_BRAVE, web_.url());
  }
  // Unsetting both variables keeps later tests from inheriting this test's folder.
  void TearDown() override {
    platform::unset_env("QUORVEL_HOME");
    platform::unset_env("XDG_CONFIG_HOME");
  }

  // The whole key map is replaced: an empty key stores an empty object, so the provider has no key
  // at all, and otherwise a one-entry map from the provider id to the key.
  static void choose(const std::string& provider, const std::string& key = "") {
    store::set(store::settings::SEARCH_PROVIDER, provider);
    store::set(std::string(store::settings::SEARCH_KEYS.key), key.empty() ? json::object() : json{{provider, key}});
  }

  quorvel::test::TempDir home_;
  FakeWeb web_;
};

const std::string USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// One result whose href is a redirect carrying the target URL-encoded in uddg; the expected result
// has the decoded target as its URL and the title "D one" with the bold tags removed.
const char* const DUCKDUCKGO_PAGE =
    R"(<a class="result__a" href="//duckduckgo.com/l/?uddg=https%3A%2F%2Fd.example%2F&amp;rut=1">D <b>one</b></a>
<a class="result__snippet">first</a>)";

TEST_F(WebSearchTest, EachProviderIsAskedInItsOwnFormAndItsAnswerRead) {
  const json results3 = {{{"title", "A"}, {"url", "https://a.example/"}, {"description", "a"}},
                         {{"title", "B"}, {"url", "https://b.example/"}, {"description", "b"}}};
  const struct {
    const char* provider;
    const char* key;  // stored with blanks around it, sent without
    // Requested result count. The cases show the sent count clamped to 1..20 (brave 50 sends 20,
    // serper 0 sends 1, tavily 25 sends 20), and fewer results than asked come back as they are.
    std::size_t n;
    const char* path;  // served and expected
    Page reply;
    std::string method;
    std::multimap<std::string, std::string> query;
    // Only the listed headers are checked, except the three key headers, which the loop also
    // checks for absence.
    std::vector<std::pair<std::string, std::string>> headers;
    json body;  // null for none
    std::vector<SearchResult> results;
  } cases[] = {
      {"duckduckgo", "", 5, "/html/", {200, "text/html", DUCKDUCKGO_PAGE, "", {}}, "GET",
       {{"q", "caf\u00e9 & co?"}}, {{"User-Agent", USER_AGENT}}, nullptr,
       {{"D one", "https://d.example/", "first"}}},
      {"brave", "brave-key", 3, "/res/v1/web/search",
       {200, "application/json", json{{"web", {{"results", results3}}}}.dump(), "", {}}, "GET",
       {{"q", "caf\u00e9 & co?"}, {"count", "3"}},
       {{"Accept", "application/json"}, {"X-Subscription-Token", "brave-key"}}, nullptr,
       {{"A", "https://a.example/", "a"}, {"B", "https://b.example/", "b"}}},
      {"brave", "brave-key", 50, "/res/v1/web/search",
       {200, "application/json", json{{"web", {{"results", results3}}}}.dump(), "", {}}, "GET",
       {{"q", "caf\u00e9 & co?"}, {"count", "20"}}, {{"X-Subscription-Token", "brave-key"}}, nullptr,
       {{"A", "https://a.example/", "a"}, {"B", "https://b.example/", "b"}}},
      {"serper", "serper-key", 3, "/search",
       {200, "application/json",
        json{{"organic", {{{"title", "S"}, {"link", "https://s.example/"}, {"snippet", "s"}}}}}.dump(), "", {}},
       "POST", {}, {{"X-API-KEY", "serper-key"}, {"Content-Type", "application/json"}},
       {{"q", "caf\u00e9 & co?"}, {"num", 3}}, {{"S", "https://s.example/", "s"}}},
      {"serper", "serper-key", 0, "/search", {200, "application/json", R"({"organic": []})", "", {}}, "POST", {},
       {{"X-API-KEY", "serper-key"}},
       {{"q", "caf\u00e9 & co?"}, {"num", 1}}, {}},
      {"tavily", "tvly-key", 25, "/search",
       {200, "application/json",
        json{{"results", {{{"title", "T"}, {"url", "https://t.example/"}, {"content", "t"}}}}}.dump(), "", {}},
       "POST", {}, {{"Authorization", "Bearer tvly-key"}, {"Content-Type", "application/json"}},
       {{"query", "caf\u00e9 & co?"}, {"max_results", 20}, {"search_depth", "basic"}},
       {{"T", "https://t.example/", "t"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " n=" + std::to_string(c.n));
    // The key is stored wrapped in a tab and spaces to show it is trimmed before it is sent;
    // duckduckgo gets no key.
    choose(c.provider, *c.key ? std::string(" \t") + c.key + "  " : "");
    web_.serve(c.path, c.reply);
    // Clearing what the server saw means seen() afterwards holds only this search's requests,
    // hence the single expected request.
    web_.forget();
    EXPECT_EQ(web_search("caf\u00e9 & co?", c.n), c.results);
    const std::vector<Seen> seen = web_.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, c.method);
    EXPECT_EQ(seen[0].path, c.path);
    EXPECT_EQ(seen[0].query, c.query);
    for (const auto& [name, value] : c.headers) EXPECT_EQ(seen[0].header(name), value) << name;
    if (c.body.is_null()) {
      EXPECT_EQ(seen[0].body, "");
    } else {
      // Parsing with exceptions off turns a non-JSON body into a discarded value that fails the
      // comparison instead of throwing.
      EXPECT_EQ(json::parse(seen[0].body, nullptr, false), c.body);
    }
    // Every key header not listed for this provider must be missing, so a key is never sent to the
    // wrong provider.
    for (const std::string other : {"X-Subscription-Token", "X-API-KEY", "Authorization"}) {
      const bool expected = std::any_of(c.headers.begin(), c.headers.end(), [&](const auto& h) { return h.first == other; });
      if (!expected) {
        EXPECT_EQ(seen[0].header(other), "<absent>") << other << " goes to its provider only";
      }
    }
  }
}

// The cases show 401, 403 and tavily's 422 as key failures, 429 as quota, and every other status,
// along with all of duckduckgo's, as general errors.
TEST_F(WebSearchTest, FailureStatusesSayWhetherTheKeyOrTheQuotaIsToBlame) {
  enum class Kind { auth, quota, other };
  const struct {
    const char* provider;
    const char* path;
    int status;
    Kind kind;
  } cases[] = {
      {"serper", "/search", 401, Kind::auth},   {"serper", "/search", 403, Kind::auth},
      {"tavily", "/search", 422, Kind::auth},   {"brave", "/res/v1/web/search", 403, Kind::auth},
      {"brave", "/res/v1/web/search", 429, Kind::quota}, {"tavily", "/search", 429, Kind::quota},
      {"serper", "/search", 500, Kind::other},  {"brave", "/res/v1/web/search", 404, Kind::other},
      // DuckDuckGo's statuses are not about a key it does not have.
      {"duckduckgo", "/html/", 403, Kind::other}, {"duckduckgo", "/html/", 429, Kind::other},
      {"duckduckgo", "/html/", 500, Kind::other},
  };
  // A distinctive key, so the check below can show it never appears in the error text.
  const std::string key = "secret-key-0123456789";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + std::to_string(c.status));
    choose(c.provider, key);
    web_.serve(c.path, {c.status, "application/json", R"({"error": "no"})", "", {}});
    std::string message;
    Kind kind{};
    // The two specific kinds are caught before SearchError, so a search that raises one of them is
    // recorded as that kind and not as other.
    try {
      web_search("q");
      ADD_FAILURE() << "no error";
      // A search that does not throw is already a failure; continue skips the kind checks, which
      // would only repeat it.
      continue;
    } catch (const SearchAuthError& e) {
      kind = Kind::auth;
      message = e.what();
    } catch (const SearchQuota& e) {
      kind = Kind::quota;
      message = e.what();
    } catch (const SearchError& e) {
      kind = Kind::other;
      message = e.what();
    }
    EXPECT_EQ(kind, c.kind);
    // The message must name the status, e.g. "429".
    EXPECT_NE(message.find(std::to_string(c.status)), std::string::npos) << message;
    EXPECT_EQ(message.find(key), std::string::npos) << message;
  }

  // A 200 reply that is not JSON and a port with no listener both surface as SearchError.
  choose("tavily", key);
  web_.serve("/search", {200, "text/html", "<html>not json</html>", "", {}});
  EXPECT_THROW(web_search("q"), SearchError);
  store::set(store::settings::SEARCH_BASE_TAVILY, "http://127.0.0.1:1");
  EXPECT_THROW(web_search("q"), SearchError) << "nothing listens there";
}

// Each stored key map here yields no usable key: none at all, a blank one, a number, one for
// another provider, or no map at all; the provider must then report not ready and throw
// SearchNoKey.
TEST_F(WebSearchTest, AKeyedProviderWithoutAKeyIsNeverAsked) {
  for (const char* provider : {"serper", "tavily", "brave"}) {
    SCOPED_TRACE(provider);
    for (const json& keys : {json::object(), json{{provider, "  "}}, json{{provider, 42}}, json{{"other", "k"}},
                             json("not a map")}) {
      store::set(store::settings::SEARCH_PROVIDER, provider);
      store::set(std::string(store::settings::SEARCH_KEYS.key), keys);
      EXPECT_FALSE(search_ready()) << keys;
      EXPECT_THROW(web_search("q"), SearchNoKey) << keys;
    }
    choose(provider, "k");
    EXPECT_TRUE(search_ready());
  }
  // No case sent a request, so a provider without a key is rejected before any network call.
  EXPECT_TRUE(web_.seen().empty());
}

// Every stored value that is not an exact lowercase id (another name, wrong case, empty, a number,
// null) selects duckduckgo, which needs no key and so is ready.
TEST_F(WebSearchTest, AnUnknownProviderIsDuckDuckGo) {
  web_.serve("/html/", {200, "text/html", DUCKDUCKGO_PAGE, "", {}});
  for (const json& stored : {json("bing"), json("DuckDuckGo"), json(""), json(7), json(nullptr)}) {
    store::set(std::string(store::settings::SEARCH_PROVIDER.key), stored);
    EXPECT_EQ(active_provider().id, "duckduckgo") << stored;
    EXPECT_TRUE(search_ready()) << stored;
    web_.forget();
    EXPECT_EQ(web_search("q").size(), 1u) << stored;
    ASSERT_EQ(web_.seen().size(), 1u);
    EXPECT_EQ(web_.seen()[0].path, "/html/");
  }
}

// Checks the table order, that exactly the providers needing a key have a signup link, that
// find_provider returns the table's own entry, and that the lookup is case-sensitive ("Brave"
// finds nothing).
TEST(SearchProviders, TableIsInPanelOrderWithSignupsForKeyedOnes) {
  std::vector<std::string> ids;
  for (const Provider& p : PROVIDERS) {
    ids.push_back(std::string(p.id));
    EXPECT_EQ(p.signup.empty(), !p.needs_key) << p.id;
    EXPECT_EQ(find_provider(p.id), &p);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"duckduckgo", "serper", "tavily", "brave"}));
  EXPECT_EQ(find_provider("Brave"), nullptr);
}

}  // namespace
}  // namespace quorvel::engine::test
