#pragma once
// What the public API is handed at start-up (bind() in api_v1.h), for its
// routes to read.

#include <string>

#include "engine/quorvel_engine.h"

namespace quorvel::service::api_v1 {

// The engine every route works on. Throws ApiError 500 "internal_error"
// before bind().
engine::QuorvelEngine& bound_engine();

// The service's version ("" before bind()) and edition ("source" before bind()).
std::string bound_version();
std::string bound_edition();

}  // namespace quorvel::service::api_v1
