#pragma once
// How the internal routes read the fields of a request. A field that is
// missing, null or of the wrong type takes the route's default, so a sloppy
// client gets the documented behaviour instead of a failed request.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::service::fields {

using json = nlohmann::ordered_json;

// The text of `key`; `fallback` when it is missing, null or not text.
std::string text(const json& body, std::string_view key, const std::string& fallback = "");

// The text of `key` trimmed; `fallback` when missing, null or not text.
std::string trimmed(const json& body, std::string_view key, const std::string& fallback = "");

// The role a request names: "role" trimmed, "default" when missing, blank
// or not text.
std::string role(const json& body);

// The truth of `key` (false, 0, "", null, [] and {} are false); `fallback`
// when it is missing.
bool flag(const json& body, std::string_view key, bool fallback);

// A number; `fallback` when missing or not a number.
double number(const json& body, std::string_view key, double fallback);

// A whole number: integers as they are, decimals cut toward zero, digit
// text read; `fallback` when missing or none of those. Kept within the
// range of int.
int whole(const json& body, std::string_view key, int fallback);

// The value of `key` as sent, in place (a body's parts can be large, so
// they are not copied); nullptr when it is missing.
const json* find(const json& body, std::string_view key);

}  // namespace quorvel::service::fields
