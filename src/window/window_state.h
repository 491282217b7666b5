#pragma once
// What the window knows, shared by its parts: the shell owns one
// WindowState and hands it by reference to the sidebar and the chat area,
// which read and update it. Start values are those of a window that has not
// reached the engine yet.

#include <QJsonArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <optional>

#include "window/palette.h"

class QNetworkReply;

namespace quorvel::window {

// The global generation settings as last read from the engine.
struct GenSettings {
  double temperature = 0.7;
  int max_tokens = 512;
  double top_p = 0.9;
  int top_k = 40;
  double repeat_penalty = 1.1;
};

// Bounds and default of the conversation text size.
inline constexpr int CHAT_FONT_PX_MIN = 12;
inline constexpr int CHAT_FONT_PX_MAX = 22;
inline constexpr int CHAT_FONT_PX_DEFAULT = 15;
// Context length assumed until the engine says otherwise.
inline constexpr int CONTEXT_SIZE_DEFAULT = 8192;

struct WindowState {
  QString accent = QString::fromUtf8(ACCENT_DEFAULT.data(), ACCENT_DEFAULT.size());
  bool accent_loaded = false;  // the first-connection sequence has run

  std::optional<QString> current_model;    // model loaded in the engine's default role
  bool cloud_enabled = false;              // a cloud provider answers instead of a local model
  std::optional<QString> current_chat_id;  // chat shown in the conversation

  QJsonArray all_models;            // the engine's model list, as /api/tags gives it
  std::optional<QString> open_cat;  // the family whose models are unfolded
  bool models_open = false;         // the models section is unfolded

  bool is_generating = false;
  QPointer<QNetworkReply> gen_reply;  // the streaming generation, to abort it
  long long total_tokens = 0;

  GenSettings gen;
  QJsonObject chat_gen;  // the current chat's own overrides

  int context_size = CONTEXT_SIZE_DEFAULT;
  int model_max_ctx = 0;  // the loaded model's trained context; 0 unknown
  int chat_font_px = CHAT_FONT_PX_DEFAULT;
};

}  // namespace quorvel::window
