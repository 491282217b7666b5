#pragma once
// Reading a request body as JSON. Nesting is bounded when the text is read,
// so no later step (copies, dumps, comparisons, all recursive) can be made
// to run out of stack by a body of nested brackets; every shape either API
// accepts fits well inside the bound.

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::service {

// The deepest nesting of arrays and objects a request body may have; the
// body's own object is the first level.
inline constexpr int MAX_JSON_DEPTH = 64;

// A body nested deeper than MAX_JSON_DEPTH.
class TooDeep : public std::runtime_error {
 public:
  TooDeep();
};

// `text` as JSON. Throws TooDeep for nesting deeper than MAX_JSON_DEPTH, and
// nlohmann::json::exception for text that is not JSON (a number too large
// for a double included).
nlohmann::ordered_json parse_request_json(std::string_view text);

}  // namespace quorvel::service
