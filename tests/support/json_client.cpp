/*
 * Wraps the raw HTTP helper for JSON routes: it sends the body as JSON text and parses whatever
 * text comes back.
 */
#include "support/json_client.h"

#include "support/http_probe.h"

namespace quorvel::test {

JsonAnswer JsonClient::call(const std::string& method, const std::string& target,
                            const nlohmann::ordered_json& body) const {
  HttpAnswer a = request(port_, method, target, "", body.is_null() ? "" : body.dump());
  JsonAnswer answer{a.status, std::move(a.headers), std::move(a.body), nullptr};
  // With exceptions off, a body that is not JSON becomes a discarded value instead of throwing,
  // while raw still holds the text.
  answer.body = nlohmann::ordered_json::parse(answer.raw, nullptr, false);
  return answer;
}

}  // namespace quorvel::test
