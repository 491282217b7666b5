/*
 * Reads the system clock as fractional seconds since the Unix epoch.
 */
#include "platform/clock.h"

#include <chrono>

namespace quorvel::platform {

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace quorvel::platform
