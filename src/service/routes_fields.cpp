/*
 * Reads one field from a request body, with a fallback. Every field reader goes through find, so a
 * body that is not an object, a missing key, or a value of the wrong kind all give the fallback.
 * Only whole and flag accept more than one JSON kind.
 */
#include "service/routes_fields.h"

#include <algorithm>
#include <climits>

#include "platform/loose_json.h"

namespace quorvel::service::fields {

const json* find(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  size_t b = text.find_first_not_of(blanks);
  // Text that is empty or all blanks gives an empty string.
  if (b == std::string_view::npos) return {};
  size_t e = text.find_last_not_of(blanks);
  return std::string(text.substr(b, e - b + 1));
}

std::string text(const json& body, std::string_view key, const std::string& fallback) {
  const json* v = find(body, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::string trimmed(const json& body, std::string_view key, const std::string& fallback) {
  const json* v = find(body, key);
  return v && v->is_string() ? trim(v->get_ref<const std::string&>()) : fallback;
}

std::string role(const json& body) {
  std::string name = trimmed(body, "role");
  // A missing, non-string or blank "role" all mean "default"; "  chat " gives "chat".
  return name.empty() ? "default" : name;
}

bool flag(const json& body, std::string_view key, bool fallback) {
  const json* v = find(body, key);
  return v ? platform::truthy(*v) : fallback;
}

double number(const json& body, std::string_view key, double fallback) {
  const json* v = find(body, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

int whole(const json& body, std::string_view key, int fallback) {
  const json* v = find(body, key);
  // Booleans are refused before as_int, so true never reads as 1.
  if (!v || v->is_boolean()) return fallback;
  auto n = platform::as_int(*v);
  if (!n) return fallback;
  // Integers outside int's range are clamped; for example, 3000000000 gives INT_MAX.
  return static_cast<int>(std::clamp<std::int64_t>(*n, INT_MIN, INT_MAX));
}


}  // namespace quorvel::service::fields
