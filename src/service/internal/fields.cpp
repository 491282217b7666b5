/*
 * Every reader goes through find, which returns null for a body that is not an object. An array or
 * text body therefore reads as if every field were missing, and every reader gives its fallback.
 */
#include "service/internal/fields.h"

#include <algorithm>
#include <climits>

#include "platform/loose_json.h"
#include "platform/text.h"

namespace quorvel::service::fields {

const json* find(const json& body, std::string_view key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

std::string text(const json& body, std::string_view key, const std::string& fallback) {
  const json* v = find(body, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

std::string trimmed(const json& body, std::string_view key, const std::string& fallback) {
  const json* v = find(body, key);
  return v && v->is_string() ? std::string(platform::trim(v->get_ref<const std::string&>())) : fallback;
}

// "  " and a non-text role both read as "default".
std::string role(const json& body) {
  std::string name = trimmed(body, "role");
  return name.empty() ? "default" : name;
}

bool flag(const json& body, std::string_view key, bool fallback) {
  const json* v = find(body, key);
  // A field that is present but null is judged by truthy and reads as false, not as the fallback.
  return v ? platform::truthy(*v) : fallback;
}

double number(const json& body, std::string_view key, double fallback) {
  const json* v = find(body, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

int whole(const json& body, std::string_view key, int fallback) {
  const json* v = find(body, key);
  // Booleans are refused before as_int, so true does not read as 1.
  if (!v || v->is_boolean()) return fallback;
  auto n = platform::as_int(*v);
  if (!n) return fallback;
  // Values beyond int are clamped; for example 3000000000 becomes 2147483647.
  return static_cast<int>(std::clamp<std::int64_t>(*n, INT_MIN, INT_MAX));
}


}  // namespace quorvel::service::fields
