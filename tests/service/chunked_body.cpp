/*
 * Takes the chunked framing off a whole HTTP body. Each hex size line is parsed, that many bytes
 * are appended to the output, and the zero-size chunk ends the body.
 */
#include "chunked_body.h"

#include <cstdlib>

namespace quorvel::test {

std::optional<std::string> dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    const std::string size_text = body.substr(pos, eol - pos);
    char* end = nullptr;
    const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
    // The whole line must parse as hex, so a chunk extension or any stray character rejects the
    // body.
    if (size_text.empty() || *end != '\0') return std::nullopt;
    pos = eol + 2;
    // The zero-size chunk must be followed directly by CRLF, so a body carrying trailers is
    // rejected.
    if (size == 0) return body.compare(pos, 2, "\r\n") == 0 ? std::optional(out) : std::nullopt;
    if (pos + size + 2 > body.size() || body.compare(pos + size, 2, "\r\n") != 0) return std::nullopt;
    out += body.substr(pos, size);
    pos += size + 2;
  }
}

}  // namespace quorvel::test
