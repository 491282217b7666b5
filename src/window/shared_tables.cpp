/*
 * Copies the store's built-in tables into Qt and standard containers for the window, turning each
 * failure into an empty result.
 */
#include "window/shared_tables.h"

#include <QJsonDocument>

#include <exception>

#include "platform/records/records.h"

namespace quorvel::window {

// A fresh vector on each call, in the store's order.
std::vector<store::GenPreset> gen_presets() { return {store::GEN_PRESETS.begin(), store::GEN_PRESETS.end()}; }

QStringList preset_fields() {
  QStringList fields;
  for (auto f : store::PRESET_FIELDS) fields << QString::fromUtf8(f.data(), static_cast<qsizetype>(f.size()));
  return fields;
}

QJsonObject preset_values(const QString& key) {
  try {
    const auto values = store::preset(key.toStdString());
    if (!values) return {};
    // The store's value is written as JSON text and parsed again into a QJsonObject; a missing
    // preset or any thrown exception yields {}.
    return QJsonDocument::fromJson(QByteArray::fromStdString(values->dump())).object();
  } catch (const std::exception&) {
    return {};
  }
}

std::vector<store::ReasoningMode> reasoning_modes() {
  return {store::REASONING_MODES.begin(), store::REASONING_MODES.end()};
}

QString _ui_version() {
  // The raw record, not records::version(): the engine's fallback number
  // would be a wrong version in a crash report.
  const std::string_view v = QUORVEL_VERSION_RECORD;
  return QString::fromUtf8(v.data(), static_cast<qsizetype>(v.size()));
}

}  // namespace quorvel::window
