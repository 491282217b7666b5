#pragma once
// What answers on the engine's port, asked the way the launcher needs:
// within a second, never more. Needs the Qt application object.

#include <QString>

namespace quorvel::lifecycle {

// True only when GET <url>/api/ping answers within a second with a JSON
// object whose "quorvel" is true: another program on the port (Ollama
// uses the same one) answers too, but not with that.
bool is_running(const QString& url);

// True when GET <url>/ answers within a second with a status below 400 and
// the answer is not the engine's.
bool port_busy_by_other(const QString& url);

}  // namespace quorvel::lifecycle
