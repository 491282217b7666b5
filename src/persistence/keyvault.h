#pragma once
// The key vault wraps single secret values (provider API keys) before they
// are written to the data folder and unwraps them when they are read.
//
// Wrapped values are "dpapi:v1:" followed by base64 of a random nonce and
// the sealed value (authenticated encryption under a per-user key kept
// outside the data folder: $XDG_CONFIG_HOME/quorvel/vault.key, else
// ~/.config/quorvel/vault.key, mode 0600, made on first use). A value
// without the tag is plain text. Unwrapping never yields the wrapped text: a
// value that cannot be unwrapped (another user's or machine's, a lost key,
// broken base64) reads as the empty text ("no key set"). Wrapping that fails
// while the vault is available throws; it never falls back to plain.

#include <string>
#include <string_view>

namespace quorvel::keyvault {

inline constexpr std::string_view TAG = "dpapi:v1:";

// True when values can be wrapped and unwrapped on this machine.
bool available();

// True when `value` carries the wrapped-value tag.
bool is_protected(std::string_view value);

// The value to store: empty and already wrapped text unchanged, plain text
// wrapped (or unchanged when the vault is unavailable). Throws
// std::runtime_error when wrapping fails.
std::string protect(const std::string& plaintext);

// The value to use: plain text unchanged, wrapped text unwrapped, or the
// empty text when it cannot be unwrapped.
std::string unprotect(const std::string& value);

}  // namespace quorvel::keyvault
