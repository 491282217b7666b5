#pragma once
// The engine's JSON routes as a test calls them: a body in, the status, the
// headers and the body out, parsed when it is JSON.

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::test {

struct JsonAnswer {
  int status = 0;                             // 0 when no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string raw;                            // the body as sent
  nlohmann::ordered_json body;                // parsed; discarded when not JSON
};

class JsonClient {
 public:
  explicit JsonClient(int port) : port_(port) {}

  // A null body sends none; anything else is sent as its JSON text.
  JsonAnswer call(const std::string& method, const std::string& target,
                  const nlohmann::ordered_json& body = nullptr) const;
  JsonAnswer get(const std::string& target) const { return call("GET", target); }
  JsonAnswer post(const std::string& target,
                  const nlohmann::ordered_json& body = nlohmann::ordered_json::object()) const {
    return call("POST", target, body);
  }

 private:
  int port_;
};

}  // namespace quorvel::test
