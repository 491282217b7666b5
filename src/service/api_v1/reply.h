#pragma once
// How the public API answers: every answer under /v1 carries the
// cross-origin headers, so browser pages on other origins can call it.

#include <nlohmann/json.hpp>

#include "service/api_v1/error.h"
#include "service/http_frame.h"

namespace quorvel::service::api_v1 {

// Access-Control-Allow-Origin "*", -Allow-Headers "Authorization,
// Content-Type, X-Quorvel-Key", -Allow-Methods "GET, POST, OPTIONS".
void add_cors_headers(Reply& reply);

// A JSON answer in the compact ASCII wire form, with the cross-origin headers.
void answer_json(Reply& reply, int status, const nlohmann::ordered_json& data);

// The error envelope with the error's status.
void answer_error(Reply& reply, const ApiError& error);

// 204 with Content-Length 0 and the cross-origin headers (the preflight answer).
void answer_preflight(Reply& reply);

}  // namespace quorvel::service::api_v1
