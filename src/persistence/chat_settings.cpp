/*
 * Reads loosely typed JSON values as numbers and clamps them to the settings tables' ranges,
 * giving cleaned per-chat overrides and global values. to_number and to_whole do the reading;
 * sanitise_gen applies GEN_RANGES and clamp_global a GlobalGenSetting. Preset names are matched
 * after trimming, lower-casing and turning spaces into "_". reasoning_mode reads the stored global
 * mode through get() and falls back to "hidden".
 */
#include "persistence/chat_settings.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "persistence/store.h"
#include "platform/text.h"

namespace quorvel::store {

namespace {

using platform::to_lower;
using platform::trim;

// How names typed by people ("Very Creative ") are matched against keys.
std::string preset_key(std::string_view name) {
  // Example: " Very Creative " trims to "Very Creative", lowers to "very creative" and becomes
  // "very_creative"; only spaces are replaced.
  std::string key = to_lower(trim(name));
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

// A number from a JSON number or from decimal text; NaN never counts as one,
// because it would slip through every range check.
std::optional<double> to_number(const json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string_view t = trim(v.get_ref<const std::string&>());
    // from_chars takes no leading "+", so a single one is dropped; "++1" and "+-1" keep theirs and
    // then fail to parse.
    if (t.size() > 1 && t[0] == '+' && t[1] != '-' && t[1] != '+') t.remove_prefix(1);
    if (t.empty()) return std::nullopt;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::general);
    // Too large a value is still a number: it becomes an infinity below, which the caller's clamp
    // brings into range.
    if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
    // Trailing characters, as in "3abc", make the whole text unreadable.
    if (end != t.data() + t.size()) return std::nullopt;
    // from_chars leaves d unset when out of range, so the sign of the text chooses the infinity.
    if (ec == std::errc::result_out_of_range) d = (t[0] == '-') ? -HUGE_VAL : HUGE_VAL;
  } else {
    return std::nullopt;
  }
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// A whole number from a JSON number (cut toward zero) or from text of
// decimal digits with an optional sign; "3.5" as text is not one. Returned
// as a double so that an out-of-range value can still be clamped.
std::optional<double> to_whole(const json& v) {
  // Unsigned and signed integers are each read at their own width, so a value above INT64_MAX is
  // not read as negative.
  if (v.is_number_integer()) return v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                                           : static_cast<double>(v.get<std::int64_t>());
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isnan(d)) return std::nullopt;
    return std::trunc(d);
  }
  if (!v.is_string()) return std::nullopt;
  std::string_view t = trim(v.get_ref<const std::string&>());
  // digits is where the digits must begin: 1 after a sign, else 0. Then "-" alone or "" fails,
  // "-12" passes and "3.5" fails.
  size_t digits = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  if (digits >= t.size() || t.find_first_not_of("0123456789", digits) != std::string_view::npos)
    return std::nullopt;
  // The checked digit text goes through to_number, which also turns an overlong digit string into
  // an infinity.
  return to_number(json(std::string(t)));
}

const GenPreset* find_preset(std::string_view key) {
  for (const GenPreset& p : GEN_PRESETS)
    if (p.name == key) return &p;
  return nullptr;
}

}  // namespace

bool is_reasoning_mode(std::string_view name) {
  return std::any_of(REASONING_MODES.begin(), REASONING_MODES.end(),
                     [&](const ReasoningMode& m) { return m.name == name; });
}

std::optional<json> clamp_global(const GlobalGenSetting& setting, const json& value) {
  const std::optional<double> v = setting.whole ? to_whole(value) : to_number(value);
  if (!v) return std::nullopt;
  // Example: top_k, whose global range is 0 to 200, given "250" reads as 250 and is kept as 200.
  const double clamped = std::clamp(*v, setting.lowest, setting.highest);
  // The clamp bounds are small, so the cast to int64 cannot overflow.
  if (setting.whole) return json(static_cast<std::int64_t>(clamped));
  return json(clamped);
}

json sanitise_gen(const json& gen) {
  json out = json::object();
  if (!gen.is_object()) return out;
  for (const GenRange& r : GEN_RANGES) {
    auto it = gen.find(std::string(r.field));
    // A null field counts as absent and leaves no override in the result.
    if (it == gen.end() || it->is_null()) continue;
    std::optional<double> v = r.whole ? to_whole(*it) : to_number(*it);
    if (!v) continue;
    // Example: temperature "3" reads as 3.0 and is clamped to 2.0; top_k 7.9 is cut to 7.
    double clamped = std::clamp(*v, r.lowest, r.highest);
    if (r.whole)
      out[std::string(r.field)] = static_cast<std::int64_t>(clamped);
    else
      out[std::string(r.field)] = clamped;
  }
  if (auto it = gen.find("preset"); it != gen.end() && it->is_string()) {
    std::string key = preset_key(it->get_ref<const std::string&>());
    // An unknown preset name is dropped, not stored.
    if (find_preset(key)) out["preset"] = key;
  }
  if (auto it = gen.find("reasoning"); it != gen.end() && it->is_string()) {
    std::string mode = to_lower(trim(it->get_ref<const std::string&>()));
    if (is_reasoning_mode(mode)) out["reasoning"] = mode;
  }
  return out;
}

std::string reasoning_mode() {
  json v = get("reasoning", "hidden");
  // A stored value that is not text also gives "hidden".
  if (!v.is_string()) return "hidden";
  std::string mode = to_lower(trim(v.get_ref<const std::string&>()));
  return is_reasoning_mode(mode) ? mode : "hidden";
}

std::optional<json> preset(std::string_view name) {
  const GenPreset* p = find_preset(preset_key(name));
  if (!p) return std::nullopt;
  json values = json::object();
  // The values are set in PRESET_FIELDS order, from the matched table row.
  values["temperature"] = p->temperature;
  values["top_p"] = p->top_p;
  values["top_k"] = p->top_k;
  values["repeat_penalty"] = p->repeat_penalty;
  return values;
}

std::vector<std::string> preset_names() {
  std::vector<std::string> names;
  for (const GenPreset& p : GEN_PRESETS) names.emplace_back(p.name);
  return names;
}

}  // namespace quorvel::store
