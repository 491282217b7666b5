#pragma once
// Whole lines to standard output and standard error. Lines from different
// threads never interleave.

#include <string_view>

namespace quorvel::platform {

void print_line(std::string_view line);
void print_error_line(std::string_view line);

}  // namespace quorvel::platform
