/*
 * Turns stored values into the window's state. Each value is clamped to the range the window's
 * controls allow, and absent or unreadable fields mostly leave the state as it was.
 */
#include "window/stored_settings.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace quorvel::window {

namespace {

// A number however the configuration holds it (number or numeric text).
std::optional<double> number(const QJsonValue& v) {
  // A boolean, null or object is no number; text must parse in full after trimming and be finite.
  if (v.isDouble()) return v.toDouble();
  if (v.isString()) {
    bool ok = false;
    const double d = v.toString().trimmed().toDouble(&ok);
    if (ok && std::isfinite(d)) return d;
  }
  return std::nullopt;
}

}  // namespace

StoredSwitches read_stored_settings(const QJsonObject& config, WindowState& state) {
  StoredSwitches s;
  s.accent = config.value("accent_color").toString();
  if (s.accent.isEmpty()) s.accent = QString::fromUtf8(ACCENT_DEFAULT.data());
  s.internet_enabled = config.value("internet_enabled").toBool();
  s.cloud_enabled = config.value("cloud_enabled").toBool();
  state.cloud_enabled = s.cloud_enabled;

  GenSettings& gen = state.gen;
  // The value is truncated before the zero test, so 0.4 leaves max_tokens as it was; 10 becomes 64
  // and 100000 becomes 64000.
  if (auto v = number(config.value("max_tokens")); v && static_cast<long long>(*v) != 0)
    gen.max_tokens = static_cast<int>(std::clamp(static_cast<long long>(*v), 64LL, 64000LL));
  if (auto v = number(config.value("temperature"))) gen.temperature = std::clamp(*v, 0.0, 2.0);
  if (auto v = number(config.value("top_p"))) gen.top_p = std::clamp(*v, 0.0, 1.0);
  if (auto v = number(config.value("repeat_penalty"))) gen.repeat_penalty = std::clamp(*v, 0.5, 2.0);
  if (auto v = number(config.value("top_k"))) gen.top_k = static_cast<int>(std::clamp(static_cast<long long>(*v), 0LL, 200LL));

  const auto ctx = number(config.value("context_size"));
  // Unlike the generation values, an absent or zero context size resets the state to the default
  // instead of keeping it.
  state.context_size = ctx && static_cast<long long>(*ctx) != 0
                           ? static_cast<int>(std::clamp(static_cast<long long>(*ctx), 1LL, 1LL << 30))
                           : CONTEXT_SIZE_DEFAULT;
  return s;
}

int chat_font_px_from(const QVariant& stored) {
  bool ok = false;
  // " 18 " trims to 18, and "30" clamps to 22. An invalid variant or "big" leaves ok false and
  // gives the default.
  const int px = stored.isValid() ? stored.toString().trimmed().toInt(&ok) : 0;
  return ok ? std::clamp(px, CHAT_FONT_PX_MIN, CHAT_FONT_PX_MAX) : CHAT_FONT_PX_DEFAULT;
}

QString context_figure(int tokens) {
  // nearbyint uses the current rounding mode: 32768 gives 32k, and 1500 gives 1.46, which rounds
  // to 1k. 1000 stays "1000", and zero or negatives give the dash.
  if (tokens >= 1024) return QString::number(static_cast<long long>(std::nearbyint(tokens / 1024.0))) + u'k';
  if (tokens > 0) return QString::number(tokens);
  return QStringLiteral("—");
}

}  // namespace quorvel::window
