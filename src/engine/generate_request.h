#pragma once
// The request a turn answers, its messages and the callback that receives
// its pieces, as the engine's callers fill them in. The backends share the
// same types; their fields and defaults are documented where they are
// declared, in runtime/generate_request.h.

#include "runtime/generate_request.h"

namespace quorvel::engine {

using runtime::GenerateRequest;
using runtime::Message;
using runtime::StreamCallback;

}  // namespace quorvel::engine
