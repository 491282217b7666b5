#pragma once
// The problem report: built on request, saved in the data folder for the
// user to send, and handed to the window. Nothing is sent anywhere.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/diagnostics: builds the report (QuorvelEngine::diagnostics_text)
// and writes it to "quorvel-report-<YYYYMMDD-HHMMSS>.txt" (local time) in
// the data folder, replacing a report of the same second. Answers 200
// {"ok": true, "path", "text"}, or, when the file cannot be written, 200
// {"ok": false, "path": "", "text", "error"}.
void register_diagnostics_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
