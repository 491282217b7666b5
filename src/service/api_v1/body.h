#pragma once
// Reading a public-API request body: the announced length is checked before
// a byte is read, and the body must be one JSON object.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "service/http_frame.h"

namespace quorvel::service::api_v1 {

// The POST body as a JSON object ({} when Content-Length is missing, empty
// or 0). A chunked body (Transfer-Encoding) is read to its last chunk.
// Throws ApiError: 400 when Content-Length is not a whole number or is
// negative, 413 "request_too_large" above MAX_REQUEST_BODY_BYTES (http_frame.h) (nothing of the
// body is read then when its length was announced), 400 when fewer bytes
// arrive than announced or the last chunk never comes, when the body is not
// valid JSON (with the parser's description of the fault; a number too large
// for a double is such a fault), when it nests deeper than MAX_JSON_DEPTH
// (platform/bounded_json.h), or when it is JSON but not an object.
nlohmann::ordered_json read_json_body(const Request& request);

// A body field as sent, without copying it; null when absent.
const nlohmann::ordered_json& body_field(const nlohmann::ordered_json& body, const char* key);

// A body field as trimmed text: "" when absent or null; a value that is not
// text is taken in its JSON form.
std::string trimmed_field(const nlohmann::ordered_json& body, const char* key);

}  // namespace quorvel::service::api_v1
