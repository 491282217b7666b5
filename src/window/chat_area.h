#pragma once
// The right-hand side of the window: the conversation, the stats bar under
// it and the composer with its send/stop button and the turn actions
// (regenerate the last reply, edit the last prompt). A turn is one
// streamed request; the engine keeps the conversation and saves the chat.

#include <QElapsedTimer>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

class QHBoxLayout;
class QJsonArray;
class QLabel;
class QPushButton;

namespace quorvel::window {

class Engine;
class GrowingTextEdit;
class InputResizeGrip;
class MessageBubble;
class MessagesView;
struct WindowState;

class ChatArea : public QWidget {
  Q_OBJECT

 public:
  ChatArea(Engine& engine, WindowState& state, QWidget* parent = nullptr);

  // Sends `prompt`, or the composer's text when none is given.
  void send(std::optional<QString> prompt = std::nullopt);
  // Stops the open reply, or sends the composer's text.
  void send_or_stop();
  void set_send_mode(bool stop);
  // Takes back the last exchange and asks again.
  void regenerate();
  // Takes back the last exchange and puts its prompt in the composer.
  void edit_last();
  void update_turn_actions();
  // A new or deleted chat: the token total and the turn figures start over.
  void reset_stats();
  // Copies the whole conversation and says how much.
  void copy_conversation();
  // Stops the open reply, if any (the window is closing).
  void abort_reply();
  // Shows a saved chat's messages ("role", "content"), following the
  // bottom: "user" messages as the user's, any other as replies.
  void show_messages(const QJsonArray& messages);

  // A figure of the stats bar reading "<label>: —".
  static QLabel* stat(QHBoxLayout* layout, const QString& label);
  // Shows "<label>: <value>".
  static void set_stat(QLabel* figure, const QString& value);

  MessagesView* view() const { return view_; }
  GrowingTextEdit* composer() const { return composer_; }
  InputResizeGrip* grip() const { return grip_; }
  QPushButton* send_button() const { return send_; }
  QWidget* turn_actions() const { return turn_actions_; }
  QPushButton* regenerate_button() const { return regenerate_; }
  QPushButton* edit_button() const { return edit_; }
  QPushButton* style_button() const { return style_; }
  QLabel* tokens_figure() const { return tokens_; }
  QLabel* latency_figure() const { return latency_; }
  QLabel* speed_figure() const { return speed_; }
  QLabel* model_figure() const { return model_; }
  QLabel* context_figure() const { return context_; }

 signals:
  void toast_requested(const QString& message, bool error);
  // A reply ended normally or was stopped: the engine has saved the turn.
  void reply_finished();

 private:
  void on_chunk(const QJsonObject& chunk);
  void on_done(bool aborted);
  void on_error();
  void take_back_last(const QString& nothing_message, bool resend);

  Engine& engine_;
  WindowState& state_;

  MessagesView* view_;
  QLabel* tokens_;
  QLabel* latency_;
  QLabel* speed_;
  QLabel* model_;
  QLabel* context_;
  QPushButton* style_;
  QWidget* turn_actions_;
  QPushButton* regenerate_;
  QPushButton* edit_;
  InputResizeGrip* grip_;
  GrowingTextEdit* composer_;
  QPushButton* send_;

  // The reply being streamed.
  QPointer<MessageBubble> reply_;
  QElapsedTimer clock_;
  QString full_;
  int tokens_counted_ = 0;
};

}  // namespace quorvel::window
