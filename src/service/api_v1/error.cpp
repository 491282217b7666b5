/*
 * Stores a public-API failure and renders it as JSON. error_object builds the record, with "code"
 * repeating "type", and error_envelope nests it under "error". invalid_request is the 400
 * shorthand.
 */
#include "service/api_v1/error.h"

namespace quorvel::service::api_v1 {

ApiError::ApiError(int status, std::string type, const std::string& message, std::optional<std::string> param)
    : std::runtime_error(message), status_(status), type_(std::move(type)), param_(std::move(param)) {}

nlohmann::ordered_json error_object(const std::string& type, const std::string& message,
                                    const std::optional<std::string>& param) {
  return {{"type", type},
          {"message", message},
          {"param", param ? nlohmann::ordered_json(*param) : nlohmann::ordered_json(nullptr)},
          {"code", type}};
}

nlohmann::ordered_json error_envelope(const ApiError& error) {
  return {{"error", error_object(error.type(), error.message(), error.param())}};
}

ApiError invalid_request(const std::string& message, std::optional<std::string> param) {
  return ApiError(400, "invalid_request_error", message, std::move(param));
}

}  // namespace quorvel::service::api_v1
