#pragma once
// Masking of the program's API tokens in text that leaves the machine (the
// problem report) or reaches a shared console (the start-up banner).

#include <string>
#include <string_view>

namespace quorvel::engine {

// `text` with every API token masked: each run of "qvl-" followed by at
// least 8 of the letters A-Z and a-z, the digits, "_" and "-" becomes its
// first 8 characters followed by "…redacted…". Shorter runs stay as they
// are; an empty text gives "".
std::string redact_secrets(std::string_view text);

}  // namespace quorvel::engine
