#pragma once
// Masking of the program's API tokens in text that leaves the machine (the
// problem report) or reaches a shared console (the start-up banner).

#include <string>
#include <string_view>
#include <vector>

namespace quorvel::engine {

// `text` with every API token masked: each run of "qvl-" followed by at
// least 8 of the letters A-Z and a-z, the digits, "_" and "-" becomes its
// first 8 characters followed by "…redacted…". Shorter runs stay as they
// are; an empty text gives "".
std::string redact_secrets(std::string_view text);

// `text` with every occurrence of each of `secrets` (provider keys, which
// have no shape of their own to recognise) masked: a secret of 16 or more
// characters keeps its first 4 followed by "…redacted…", a shorter one
// becomes "…redacted…" alone. Empty secrets are ignored; longer secrets are
// masked first, so one that contains another is masked whole.
std::string redact_known(std::string_view text, std::vector<std::string> secrets);

}  // namespace quorvel::engine
