#pragma once
// What the user is told when a model does not load: the runtime's own
// explanation, and a note when the file is larger than the memory that is
// free, since "the file is fine, the machine is too small" is the one cause
// a runtime message never names.

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::engine {

// Said when nothing better is known.
inline constexpr std::string_view LOAD_FAILED = "Couldn't load this model.";

// `backend_error` (LOAD_FAILED when empty), followed by " This model is about
// {size} GB and only roughly {free} GB of memory is free right now, so it
// may simply be too large for this machine." (one decimal each) when both
// figures are above 0 and the size exceeds 0.9 × the free memory.
std::string explain_load_failure(std::string_view backend_error, double size_gb, double free_gb);

// The same with the size of `file` and the memory free now (total minus
// used RAM); a figure that cannot be measured counts as 0. Never throws.
std::string explain_load_failure(std::string_view backend_error, const std::filesystem::path& file);

}  // namespace quorvel::engine
