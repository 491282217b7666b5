#pragma once
// The compact wire form of JSON answers: items separated by ", ", keys by
// ": ", every character outside ASCII written as a \u escape (surrogate
// pairs above U+FFFF), so the body is plain ASCII.

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::service {

std::string to_wire_json(const nlohmann::ordered_json& value);

}  // namespace quorvel::service
