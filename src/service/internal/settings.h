#pragma once
// The settings routes: what the window's settings dialog reads and changes
// of generation, reasoning, the models folder, the look, away mode and
// starting at sign-in. Each value is stored in the configuration; an
// invalid one is answered with status 400 and nothing is written.

#include "service/http_frame.h"
#include "service/service_context.h"

namespace quorvel::service {

// GET /api/settings: the models folder in force, the default one and the
// configuration without its secrets (provider keys, the API token).
// POST /api/settings {"models_dir"}: stores the folder (blank: the default)
// and makes it the one in force at once; 400 "folder not found" when it is
// not a folder.
// POST /api/gen_settings: the five sampling and length values, each clamped
// (its default when missing or unreadable), and "system_prompt" when sent.
// POST /api/max_tokens: the window's answer length, clamped.
// GET/POST /api/reasoning: the global reasoning mode and the mode table.
// POST /api/appearance {"accent": "#rrggbb"}: the accent colour.
// POST /api/away_mode {"enabled"}: the engine's away mode (reloads models).
// GET/POST /api/autostart: starting the program at sign-in.
void register_settings_routes(RouteTable& routes, const ServiceContext& context);

}  // namespace quorvel::service
