#pragma once
// The window's read-only view of the tables it shares with the engine (the
// generation presets, their fields, the reasoning modes) and of the build's
// version. They come from the store's own tables in this process, never
// over HTTP and never copied, so the window and the engine cannot disagree.
// Each accessor gives an empty value instead of failing.

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

#include "persistence/chat_settings.h"

namespace quorvel::window {

// The generation presets in the store's order (key, label, blurb and the
// four sampling values).
std::vector<store::GenPreset> gen_presets();

// The sampling fields a preset sets, in the store's order.
QStringList preset_fields();

// The four sampling values of one preset, keyed by field name; an empty
// object when the key names no preset.
QJsonObject preset_values(const QString& key);

// The reasoning modes in the order the window shows them.
std::vector<store::ReasoningMode> reasoning_modes();

// This build's product version ("0.9.2"), or "" when there is none. Crash
// reports use it because a crash can come before the engine answers.
QString _ui_version();

}  // namespace quorvel::window
