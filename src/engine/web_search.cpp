/*
 * Asks the configured search provider for results. web_search reads the active provider and its
 * key, refuses a keyed provider that has no key before anything is sent, and hands the query to
 * that provider's adapter. Each adapter builds a URL or a JSON body, sends it through fetch with a
 * twelve-second timeout, and gives the reply to that provider's parser. A status of 400 or above
 * becomes an exception through a function chosen per provider. Keyed providers tell a rejected key
 * and a spent quota apart, while DuckDuckGo reports only the status.
 */
#include "engine/web_search.h"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "engine/outgoing_request.h"
#include "engine/page_fetch.h"
#include "engine/search_parsers.h"
#include "engine/search_providers.h"
#include "persistence/store.h"

namespace quorvel::engine::search {

namespace {

using json = nlohmann::ordered_json;

constexpr std::chrono::seconds SEARCH_TIMEOUT{12};

// `text` as a URL query value: unreserved characters as they are, a space
// as "+", every other byte as "%XX".
std::string query_value(std::string_view text) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // For example, "a b/c" becomes "a+b%2Fc": the space turns into "+", and '/' is 0x2F, which
    // gives HEX[2] and HEX[15].
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0xF];
    }
  }
  return out;
}

// The service address of `provider` without a trailing "/", then `path`.
std::string address(const Provider& provider, std::string_view path) {
  // The base is read from the store at every call, so an edited setting applies to the next
  // search. Trailing slashes are stripped so that joining the path leaves a single one.
  std::string base = store::read(*provider.base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(path);
}

// Sends `call` and returns the body of its reply; an HTTP failure status is
// thrown as `map_status` says, a network failure as SearchError.
std::string fetch(outgoing::Call call, void (*map_status)(long status)) {
  call.timeout = SEARCH_TIMEOUT;
  call.wait = outgoing::Wait::whole;
  std::string body;
  outgoing::Outcome outcome;
  try {
    // The callback appends each piece to body and returns true to keep receiving.
    outcome = outgoing::send(call, [&body](std::string_view piece) {
      body.append(piece);
      return true;
    });
  } catch (const outgoing::NetworkError& e) {
    // Only NetworkError is rewrapped, and any other exception from send passes through unchanged.
    throw SearchError(std::string("network error: ") + e.what());
  }
  // Both functions passed here always throw, so the body is returned only for statuses below 400.
  if (outcome.head.status >= 400) map_status(outcome.head.status);
  return body;
}

[[noreturn]] void throw_http_error(long status) { throw SearchError("HTTP " + std::to_string(status)); }

// The keyed providers' statuses: a rejected key, a spent quota, or any
// other failure.
[[noreturn]] void throw_keyed_status(long status) {
  const std::string code = " (HTTP " + std::to_string(status) + ")";
  // 422 counts as a rejected key along with 401 and 403. Any other status, such as 500, falls
  // through to a plain "HTTP 500".
  if (status == 401 || status == 403 || status == 422) {
    throw SearchAuthError("the search provider rejected the key" + code);
  }
  if (status == 429) throw SearchQuota("the search provider's rate or quota limit" + code);
  throw_http_error(status);
}

// A keyed provider's JSON request: GET without a body, POST with one.
std::string json_request(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                         const json* body) {
  outgoing::Call call;
  call.url = url;
  call.headers = std::move(headers);
  // The JSON is written compactly, and invalid UTF-8 in the query is replaced instead of making
  // dump throw.
  if (body) call.body = body->dump(-1, ' ', false, json::error_handler_t::replace);
  return fetch(std::move(call), throw_keyed_status);
}

std::vector<SearchResult> search_duckduckgo(const Provider& p, const std::string& query, std::size_t n,
                                            const std::string&) {
  outgoing::Call call;
  call.url = address(p, "/html/") + "?q=" + query_value(query);
  // The HTML endpoint takes no key. The request carries a browser user agent.
  call.headers = {{"User-Agent", std::string(outgoing::BROWSER_USER_AGENT)}};
  return parse_duckduckgo(fetch(std::move(call), throw_http_error), n);
}

std::vector<SearchResult> search_brave(const Provider& p, const std::string& query, std::size_t n,
                                       const std::string& key) {
  const std::string url = address(p, "/res/v1/web/search") + "?q=" + query_value(query) +
                          "&count=" + std::to_string(std::clamp<std::size_t>(n, 1, 20));
  const std::string reply =
      json_request(url, {{"Accept", "application/json"}, {"X-Subscription-Token", key}}, nullptr);
  return parse_brave(reply, n);
}

std::vector<SearchResult> search_serper(const Provider& p, const std::string& query, std::size_t n,
                                        const std::string& key) {
  // Serper's limit is 10, smaller than the others' 20.
  const json body = {{"q", query}, {"num", std::clamp<std::size_t>(n, 1, 10)}};
  const std::string reply =
      json_request(address(p, "/search"), {{"X-API-KEY", key}, {"Content-Type", "application/json"}}, &body);
  return parse_serper(reply, n);
}

std::vector<SearchResult> search_tavily(const Provider& p, const std::string& query, std::size_t n,
                                        const std::string& key) {
  const json body = {{"query", query}, {"max_results", std::clamp<std::size_t>(n, 1, 20)}, {"search_depth", "basic"}};
  const std::string reply = json_request(
      address(p, "/search"), {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}}, &body);
  return parse_tavily(reply, n);
}

using Adapter = std::vector<SearchResult> (*)(const Provider&, const std::string&, std::size_t, const std::string&);

Adapter adapter_of(std::string_view id) {
  if (id == "serper") return search_serper;
  if (id == "tavily") return search_tavily;
  if (id == "brave") return search_brave;
  // Any id that is not recognised falls back to DuckDuckGo.
  return search_duckduckgo;
}

}  // namespace

bool search_ready() {
  try {
    const Provider& p = active_provider();
    // Any exception from active_provider or provider_key counts as not ready.
    return !p.needs_key || !provider_key(p.id).empty();
  } catch (const std::exception&) {
    return false;
  }
}

std::vector<SearchResult> web_search(const std::string& query, std::size_t max_results) {
  const Provider& p = active_provider();
  const std::string key = p.needs_key ? provider_key(p.id) : "";
  // This check runs before any request, so a keyless call never reaches the provider.
  if (p.needs_key && key.empty()) throw SearchNoKey(std::string(p.name) + " needs an API key and none is set");
  return adapter_of(p.id)(p, query, max_results, key);
}

}  // namespace quorvel::engine::search
