#pragma once
// The time stamps the data folder's files carry.

namespace quorvel::platform {

// Now, as seconds since the Unix epoch with a fraction.
double epoch_seconds();

}  // namespace quorvel::platform
