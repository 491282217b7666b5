#include "persistence/keyvault.h"

namespace quorvel::keyvault {

bool available() { return false; }

bool is_protected(std::string_view value) { return value.substr(0, TAG.size()) == TAG; }

std::string protect(const std::string& plaintext) {
  // Without a vault the text is stored as it is.
  return plaintext;
}

std::string unprotect(const std::string& value) {
  if (value.empty() || !is_protected(value)) return value;
  // A wrapped value that cannot be unwrapped must never be used as a key.
  return {};
}

}  // namespace quorvel::keyvault
