#pragma once
// The result of one generation turn, as both HTTP APIs hand it back.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::engine {

struct GenerateResponse {
  std::string model;                 // the request's model, echoed
  std::string response;              // the answer (filtered), a friendly error sentence, or "No model loaded"
  bool done = true;                  // always true: a response is only built once the turn is over
  long long tokens = 0;              // pieces the model produced before filtering; 0 where not counted
  double ms = 0.0;                   // wall time from the call's entry, any wait for the role included
  std::string stop_reason = "stop";  // "length" when a stateless turn ran into max_tokens
};

// The wire form: an object with exactly these six keys, in this order.
inline void to_json(nlohmann::ordered_json& j, const GenerateResponse& r) {
  j = nlohmann::ordered_json{{"model", r.model},   {"response", r.response}, {"done", r.done},
                             {"tokens", r.tokens}, {"ms", r.ms},             {"stop_reason", r.stop_reason}};
}

}  // namespace quorvel::engine
