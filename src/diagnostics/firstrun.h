#pragma once
// The first-run advice: which size of model to download, from the one fact
// at hand, the machine's installed memory. Offline: it names size classes
// and a quantisation, never files, and hands over a model search that stays
// right as repositories change.

#include <nlohmann/json.hpp>
#include <string>

namespace quorvel::diagnostics {

using json = nlohmann::ordered_json;

// Where the model search is; the search's path and query are fixed.
inline constexpr const char* HF_SITE = "https://huggingface.co";

// Memory that must stay free beside a model, in gigabytes.
inline constexpr double HEADROOM_GB = 3.0;

// What to look for in a file name, and why.
extern const char* const QUANT_ADVICE;

// Whether a model of `size_gb` is comfortable with `ram_mb` megabytes of
// memory: false when the memory is unknown (0, or not a number).
bool fits(const json& ram_mb, double size_gb);

// The advice for a machine with `ram_mb` megabytes of installed memory (a
// value that is not a number counts as unknown): {"ram_gb", "recommended",
// "note", "quant_advice", "classes" (each size class with "fits"),
// "search_url"}. The Mixture-of-Experts class is marked when it fits but is
// never the recommendation.
json recommend(const json& ram_mb, const std::string& site = HF_SITE);

}  // namespace quorvel::diagnostics
