/*
 * Turns a public-API POST body into a JSON object and reads single fields from it. read_json_body
 * chooses the chunked path or the Content-Length path. It checks size and completeness before
 * parse_body runs the depth-bounded parser and insists on an object. Every refusal is thrown as
 * ApiError, 400 or 413, for the route wrapper to answer.
 */
#include "service/api_v1/body.h"

#include <optional>

#include "platform/bounded_json.h"
#include "platform/loose_json.h"
#include "platform/text.h"
#include "service/api_v1/error.h"

namespace quorvel::service::api_v1 {

namespace {

using json = nlohmann::ordered_json;

using platform::trim;

// The body as JSON: {} when empty, else an object.
json parse_body(std::string_view raw) {
  // An empty body, as well as a zero length, counts as {} rather than a JSON error.
  if (raw.empty()) return json::object();
  json body;
  try {
    body = platform::parse_bounded_json(raw);
  } catch (const platform::TooDeep& e) {
    throw invalid_request(std::string("Body is ") + e.what() + "; send a flatter request.");
  } catch (const json::exception& e) {
    // Numbers too large for a double are faults of the text as well.
    throw invalid_request("Body is not valid JSON: " + platform::json_error_text(e.what()));
  }
  // Valid JSON that is not an object, such as "[1]" or "5", is still refused.
  if (!body.is_object()) throw invalid_request("Body must be a JSON object.");
  return body;
}

ApiError too_large(const std::string& size) {
  return ApiError(413, "request_too_large",
                  "Request body is " + size + " bytes; the limit is " + std::to_string(MAX_REQUEST_BODY_BYTES) +
                      " (32 MB). Send less text, or split the request.");
}

}  // namespace

json read_json_body(const Request& request) {
  // A chunked body announces no length: it is read, up to the limit, and
  // its end is its last chunk.
  if (!trim(request.header("Transfer-Encoding")).empty()) {
    // Any non-blank Transfer-Encoding value takes this path. Size is tested before completeness,
    // so an oversized chunked body gets 413 rather than 400.
    const std::string& raw = request.raw_body();
    if (request.body_too_large()) throw too_large("more than " + std::to_string(MAX_REQUEST_BODY_BYTES));
    if (!request.body_complete()) throw invalid_request("Request body ended before its last chunk.");
    return parse_body(raw);
  }
  const std::string header = request.header("Content-Length");
  const std::string_view announced = trim(header);
  // A missing or blank header counts as length 0 and so answers {} below.
  const std::optional<std::uint64_t> length = announced.empty() ? 0 : parse_content_length(announced);
  // "-5" fails to parse but "5" does, giving the negative-length message; "-x" or "abc" falls
  // through to "must be a number".
  if (!length && announced.starts_with('-') && parse_content_length(announced.substr(1)))
    throw invalid_request("Content-Length must not be negative.");
  if (!length) throw invalid_request("Content-Length must be a number.");
  if (*length > MAX_REQUEST_BODY_BYTES) {
    // Leading zeros are dropped from the echoed size, so "0050000000" is reported as "50000000".
    const std::size_t first = announced.find_first_not_of('0');
    throw too_large(std::string(first == std::string_view::npos ? "0" : announced.substr(first)));
  }
  const std::size_t expected = static_cast<std::size_t>(*length);
  if (expected == 0) return json::object();

  const std::string& raw = request.raw_body();
  // Bytes beyond the announced length are ignored by the substr below.
  if (!request.body_complete() || raw.size() < expected)
    throw invalid_request("Request body ended earlier than Content-Length said.");

  return parse_body(std::string_view(raw).substr(0, expected));
}

const json& body_field(const json& body, const char* key) {
  // A static null lets a reference be returned for any missing key.
  static const json absent;
  auto it = body.find(key);
  return it == body.end() ? absent : *it;
}

std::string trimmed_field(const nlohmann::ordered_json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return {};
  // Non-text values use their JSON dump: 5 gives "5", true gives "true"; the string "  tiny  "
  // gives "tiny", and all-whitespace gives "".
  std::string v = it->is_string() ? it->get<std::string>() : it->dump();
  std::size_t b = v.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return v.substr(b, v.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

}  // namespace quorvel::service::api_v1
