#pragma once
// Reading streamed answers in tests: the chunked framing taken off a body.

#include <optional>
#include <string>

namespace quorvel::test {

// The payload of a chunked body; none when the framing is broken or the
// final zero-size chunk never came (the answer was cut short).
std::optional<std::string> dechunk(const std::string& body);

}  // namespace quorvel::test
