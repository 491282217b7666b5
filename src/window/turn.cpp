/*
 * Turns the shared WindowState and a prompt into the JSON body of a streamed generation request,
 * and turns a finished reply's token count, text and time into the stats bar's figures.
 */
#include "window/turn.h"

#include <QRegularExpression>

#include "window/window_state.h"

namespace quorvel::window {

// Global values go in first; each of the five keys that chat_gen holds with a non-null value then
// replaces its global counterpart, so a chat that sets only temperature keeps the other four
// global values.
QJsonObject generate_body(const WindowState& state, const QString& prompt) {
  QJsonObject body{
      {"model", state.current_model.value_or(QStringLiteral("default"))},
      {"prompt", prompt},
      {"stream", true},
      {"temperature", state.gen.temperature},
      {"max_tokens", state.gen.max_tokens},
      {"top_p", state.gen.top_p},
      {"top_k", state.gen.top_k},
      {"repeat_penalty", state.gen.repeat_penalty},
  };
  for (const char* field : {"temperature", "max_tokens", "top_p", "top_k", "repeat_penalty"}) {
    const QJsonValue own = state.chat_gen.value(QLatin1String(field));
    if (!own.isUndefined() && !own.isNull()) body.insert(QLatin1String(field), own);
  }
  // Added only for a non-empty string; otherwise the body has no "reasoning" key at all.
  const QString reasoning = state.chat_gen.value("reasoning").toString();
  if (!reasoning.isEmpty()) body.insert("reasoning", reasoning);
  return body;
}

ReplyFigures reply_figures(long long total_before, int tokens, const QString& text, qint64 elapsed_ms) {
  ReplyFigures out;
  // With no token count, whitespace-separated words are counted instead: "a  b\nc" counts 3.
  const int counted = tokens > 0
                          ? tokens
                          : static_cast<int>(text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts).size());
  out.total_tokens = total_before + counted;
  out.latency = QString::number(elapsed_ms) + QStringLiteral(" ms");
  // 120 tokens in 2000 ms gives "60.0 tok/s"; with no tokens or zero elapsed time the dash is
  // shown, which also keeps the division from running on zero.
  out.speed = tokens > 0 && elapsed_ms > 0
                  ? QString::number(tokens * 1000.0 / static_cast<double>(elapsed_ms), 'f', 1) + QStringLiteral(" tok/s")
                  : QStringLiteral("—");
  return out;
}

}  // namespace quorvel::window
