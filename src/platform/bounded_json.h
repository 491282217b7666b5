#pragma once
// Reading JSON text that comes from outside the program: request bodies and
// the data folder's files. Nesting is bounded when the text is read, so no
// later step (copies, dumps, comparisons, all recursive) can be made to run
// out of stack by a text of nested brackets; every shape the program writes
// or either API accepts fits well inside the bound.

#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::platform {

// The deepest nesting of arrays and objects a text may have; the outermost
// container is the first level.
inline constexpr int MAX_JSON_DEPTH = 64;

// A text nested deeper than MAX_JSON_DEPTH.
class TooDeep : public std::runtime_error {
 public:
  TooDeep();
};

// `text` as JSON. Throws TooDeep for nesting deeper than MAX_JSON_DEPTH, and
// nlohmann::json::exception for text that is not JSON (a number too large
// for a double included).
nlohmann::ordered_json parse_bounded_json(std::string_view text);

}  // namespace quorvel::platform
