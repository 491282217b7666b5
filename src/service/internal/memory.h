#pragma once
// The memory routes: the window's memory dialogs list, add, edit and delete
// the facts of the scope "quorvel" (its own; other scopes are never listed
// or changed here), move them out and in as a ".qvlmem" file, and bring in
// a summary pasted from another assistant.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// The export envelope of memory entries: "quorvel_memory" 1, "kind"
// "memory", "app", "app_version" `version`, "exported_at" (now, seconds
// since the epoch) and "entries", oldest first.
json memory_export_envelope(const json& entries, const std::string& version);

// GET /api/memory: {"entries"}.
// GET /api/memory/import_prompts: {"prompts": id → text, "labels": id → name}.
// POST /api/memory/add {"text"}: {"ok": stored, "entry"}.
// POST /api/memory/update {"id", "text"}, /api/memory/delete {"id"}:
// {"ok": true}, or 404 {"ok": false} for an unknown id.
// POST /api/memory/export: {"ok", "memory": the envelope}.
// POST /api/memory/import {"memory": an envelope or a bare list}: {"ok",
// "added"}; 400 "not a valid Quorvel memory file" for anything else.
// POST /api/memory/parse_summary {"text"}: {"ok", "entries", "count"},
// nothing stored.
// POST /api/memory/import_summary {"entries": [texts]} or {"text"}: {"ok",
// "added", "submitted"}; 400 "no memories to import" when nothing is left.
void register_memory_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
