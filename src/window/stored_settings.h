#pragma once
// How the window reads what the engine and the user's own settings store
// hold: the engine's stored configuration (at first connection), the
// window-local text size, and the context figure of the stats bar.

#include <QJsonObject>
#include <QString>
#include <QVariant>

#include "window/window_state.h"

namespace quorvel::window {

// The title-bar switches the stored configuration sets.
struct StoredSwitches {
  QString accent;  // "accent_color", "#ffffff" when absent or empty
  bool internet_enabled = false;
  bool cloud_enabled = false;
};

// Takes the engine's stored configuration (the "config" object of
// /api/settings) into `state`: the generation values clamped to what the
// window's controls allow (max_tokens only when non-zero, each other value
// only when present), the context size (8192 when absent or zero) and the
// cloud flag. Returns the switches the title bar shows.
StoredSwitches read_stored_settings(const QJsonObject& config, WindowState& state);

// The conversation text size from its stored value: 15 when missing or not
// a number, else clamped to 12-22.
int chat_font_px_from(const QVariant& stored);

// The settings store the window keeps its own preference in.
inline constexpr const char* SETTINGS_ORG = "Quorvel";
inline constexpr const char* SETTINGS_APP = "QuorvelInference";
inline constexpr const char* CHAT_FONT_PX_KEY = "chat_font_px";

// A context length as the stats bar shows it: "32k" from 1024 up (rounded
// to the nearest thousand-and-twenty-four), the plain number below, "—" for 0.
QString context_figure(int tokens);

}  // namespace quorvel::window
