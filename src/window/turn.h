#pragma once
// What one chat turn sends to the engine, and the figures the stats bar
// shows when its reply has ended.

#include <QJsonObject>
#include <QString>

namespace quorvel::window {

struct WindowState;

// The body of a streamed /api/generate for `prompt`: the loaded model (or
// "default"), the window's sampling values with this chat's own overrides
// in their place, and the chat's reasoning mode when it has one.
QJsonObject generate_body(const WindowState& state, const QString& prompt);

// The stats bar after a reply.
struct ReplyFigures {
  long long total_tokens = 0;  // the running total, this reply included
  QString latency;       // the whole reply's time, "1234 ms"
  QString speed;         // "60.0 tok/s", or "—" when no token was counted
};

// `tokens` pieces with text arrived in `elapsed_ms`; a reply that counted
// none adds the words of `text` to the total instead.
ReplyFigures reply_figures(long long total_before, int tokens, const QString& text, qint64 elapsed_ms);

}  // namespace quorvel::window
