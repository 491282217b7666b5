/*
 * Reads a positive test size from the environment and falls back to the short form.
 */
#include "support/soak_scale.h"

#include <cstdlib>

namespace quorvel::test {

int soak_figure(const std::string& name, int short_form) {
  const char* value = std::getenv(name.c_str());
  if (!value) return short_form;
  char* end = nullptr;
  const long n = std::strtol(value, &end, 10);
  // Trailing characters, zero, negatives and values of a million or more all give short_form;
  // "50x" does too.
  return end != value && *end == '\0' && n > 0 && n < 1000000 ? static_cast<int>(n) : short_form;
}

}  // namespace quorvel::test
