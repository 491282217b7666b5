#pragma once
// How the program reads values that arrive loosely typed (from a request's
// JSON body or a hand-edited configuration): whole numbers given as numbers
// or as text, and truth values given as anything. One meaning each, for
// every layer.

#include <cstdint>
#include <optional>

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::platform {

// A whole number from a JSON value: integers as they are, finite decimals
// cut toward zero, true/false as 1/0, and text holding an optionally signed
// run of digits (blanks around it allowed). Anything else, and numbers
// outside 64 bits, give none.
std::optional<std::int64_t> as_int(const nlohmann::ordered_json& value);

// The truth of a JSON value: false for null, false, zero, empty text and
// empty lists or objects; true for everything else.
bool truthy(const nlohmann::ordered_json& value);

// nlohmann's error message without its "[json.exception.…] " tag.
std::string json_error_text(const std::string& what);

}  // namespace quorvel::platform
