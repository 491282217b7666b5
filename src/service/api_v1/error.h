#pragma once
// How the public API reports a failure: one error type that every route
// raises, and the envelope native and OpenAI callers both receive.

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::service::api_v1 {

// A failure inside a public-API route, answered with `status` and the
// envelope below. `type` is one of "authentication_error" (401),
// "invalid_request_error" (400), "request_too_large" (413), "model_error"
// (400), "not_found" (404), "internal_error" (500), or "generation_error"
// (inside a stream only).
class ApiError : public std::runtime_error {
 public:
  ApiError(int status, std::string type, const std::string& message, std::optional<std::string> param = std::nullopt);

  int status() const { return status_; }
  const std::string& type() const { return type_; }
  std::string message() const { return what(); }
  // The request field at fault, when there is one.
  const std::optional<std::string>& param() const { return param_; }

 private:
  int status_;
  std::string type_;
  std::optional<std::string> param_;
};

// {"type", "message", "param" (null when none), "code" (the type again)}.
nlohmann::ordered_json error_object(const std::string& type, const std::string& message,
                                    const std::optional<std::string>& param = std::nullopt);

// {"error": error_object(...)} for `error`.
nlohmann::ordered_json error_envelope(const ApiError& error);

// A client error of the request's own making: 400 "invalid_request_error".
ApiError invalid_request(const std::string& message, std::optional<std::string> param = std::nullopt);

}  // namespace quorvel::service::api_v1
