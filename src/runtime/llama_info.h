#pragma once
// Facts about the linked llama.cpp library.

#include <string>

namespace quorvel::runtime {

// llama.cpp's own version text.
std::string llama_version_text();

}  // namespace quorvel::runtime
