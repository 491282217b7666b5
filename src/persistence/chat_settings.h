#pragma once
// Generation settings vocabulary shared by the engine, both HTTP APIs and the
// window: the reasoning modes, the sampling presets, the allowed value
// ranges, and the cleaning step every stored per-chat override goes through.
// Everyone reads these tables from here so that no two parts of the program
// can disagree on a name or a value.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "persistence/settings.h"

namespace quorvel::store {

using json = nlohmann::ordered_json;

// One way of handling the model's private reasoning.
struct ReasoningMode {
  std::string_view name;   // the value stored in settings and sent by clients
  std::string_view label;  // button text
  std::string_view blurb;  // tooltip
};

// The reasoning modes, in the order the window shows them.
inline constexpr std::array<ReasoningMode, 3> REASONING_MODES{{
    {"off", "Off",
     "Fastest. The model answers directly. Best for look-ups, summaries and straightforward questions."},
    {"hidden", "On, hidden",
     "The model thinks first, and you see only the answer. Better on harder questions; slower."},
    {"shown", "On, shown", "As above, but the thinking is shown above the answer."},
}};

// A named set of the four sampling values.
struct GenPreset {
  std::string_view name;
  std::string_view label;
  std::string_view blurb;
  double temperature;
  double top_p;
  int top_k;
  double repeat_penalty;
};

// The sampling presets, in the order the window shows them.
inline constexpr std::array<GenPreset, 4> GEN_PRESETS{{
    {"deterministic", "Deterministic", "Same answer every time. For testing and anything you need to reproduce.",
     0.0, 1.0, 1, 1.0},
    {"precise", "Precise", "Focused and literal. Best for code, facts and following instructions.", 0.2, 0.7, 20,
     1.15},
    {"balanced", "Balanced", "The default. Sensible for general conversation.", 0.7, 0.9, 40, 1.1},
    {"creative", "Creative", "Looser and more varied. For brainstorming and writing.", 1.1, 0.95, 80, 1.05},
}};

// The sampling fields a preset sets, in this order.
inline constexpr std::array<std::string_view, 4> PRESET_FIELDS{"temperature", "top_p", "top_k", "repeat_penalty"};

// Inclusive bounds of one generation value; `whole` values are stored as
// whole numbers.
struct GenRange {
  std::string_view field;
  double lowest;
  double highest;
  bool whole;
};

// The generation values a chat may override, in the order they are stored.
inline constexpr std::array<GenRange, 5> GEN_RANGES{{
    {"temperature", 0.0, 2.0, false},
    {"top_p", 0.0, 1.0, false},
    {"repeat_penalty", 0.5, 2.0, false},
    {"top_k", 1, 500, true},
    {"max_tokens", 64, 64000, true},
}};

// A global generation setting: its key and default, and the range the
// settings routes keep it in. These ranges are the window-wide ones and
// differ from a chat's own (GEN_RANGES): top_k may be 0 here.
struct GlobalGenSetting {
  std::string_view field;
  double fallback;
  double lowest;
  double highest;
  bool whole;
};

inline constexpr GlobalGenSetting GLOBAL_MAX_TOKENS{settings::MAX_TOKENS.key,
                                                    static_cast<double>(settings::MAX_TOKENS.fallback), 64, 64000,
                                                    true};

// The five global generation values, in the order the settings routes
// write them.
inline constexpr std::array<GlobalGenSetting, 5> GLOBAL_GEN_SETTINGS{{
    {settings::TEMPERATURE.key, settings::TEMPERATURE.fallback, 0.0, 2.0, false},
    {settings::TOP_P.key, settings::TOP_P.fallback, 0.0, 1.0, false},
    {settings::TOP_K.key, static_cast<double>(settings::TOP_K.fallback), 0, 200, true},
    {settings::REPEAT_PENALTY.key, settings::REPEAT_PENALTY.fallback, 0.5, 2.0, false},
    GLOBAL_MAX_TOKENS,
}};

// The shortest default answer length the public API may be given; it has
// no upper limit.
inline constexpr std::int64_t API_MAX_TOKENS_LOWEST = 64;

// `value` as `setting` keeps it: a whole number (a JSON number cut toward
// zero, or digit text) for a whole setting, else a JSON number or decimal
// text; then limited to the setting's range. None when it cannot be read
// so (true/false never can).
std::optional<json> clamp_global(const GlobalGenSetting& setting, const json& value);

// Cleans per-chat settings: keeps the GEN_RANGES fields that convert to a
// number (a whole number where the range is whole; decimal text counts,
// true/false does not), clamped into range; `preset` when, stripped,
// lower-cased and with blanks as "_", it names a preset; `reasoning` when,
// stripped and lower-cased, it names a mode. Everything else is dropped.
// The result holds the kept fields in that order; a non-object gives {}.
json sanitise_gen(const json& gen);

// True for the name of one of REASONING_MODES, exactly as written there.
bool is_reasoning_mode(std::string_view name);

// The global reasoning mode from the configuration ("reasoning"), stripped
// and lower-cased; "hidden" for anything that is not a mode name, so an odd
// value never turns reasoning off.
std::string reasoning_mode();

// The four PRESET_FIELDS values of a preset, found regardless of case and
// surrounding blanks; nothing for an unknown name.
std::optional<json> preset(std::string_view name);

// The preset names in table order.
std::vector<std::string> preset_names();

}  // namespace quorvel::store
