/*
 * Builds the chat pane: the messages view, a stats bar, and an input bar holding turn actions, the
 * growing composer, the send button and a hint. It runs one reply at a time. send() starts a
 * generation through the engine client and keeps the pending reply in the shared WindowState. Each
 * streamed chunk rewrites the latest assistant bubble. on_done and on_error clear the generating
 * flag and turn the stop button back into send. Regenerate and Edit last ask the engine to undo
 * the last turn. They then either resend the returned prompt or put it back in the composer.
 */
#include "window/chat_area.h"

#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QNetworkReply>
#include <QPushButton>
#include <QTextCursor>
#include <QVBoxLayout>

#include "window/composer.h"
#include "window/engine_client.h"
#include "window/message_bubble.h"
#include "window/messages_view.h"
#include "window/theme.h"
#include "window/turn.h"
#include "window/window_state.h"

namespace quorvel::window {
namespace {

// This is the dynamic property where each stat label keeps its caption, so set_stat can rebuild
// "Caption: value".
const char* const LABEL_PROPERTY = "statLabel";

QString no_output_text() {
  return QStringLiteral(
      "*(No output — the model may have used its whole budget reasoning. Try again, raise Max Tokens in Settings, "
      "or use a Q4 or higher quant.)*");
}

}  // namespace

ChatArea::ChatArea(Engine& engine, WindowState& state, QWidget* parent)
    : QWidget(parent), engine_(engine), state_(state) {
  setObjectName("chatArea");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  view_ = new MessagesView(this);
  column->addWidget(view_, 1);

  auto* stats = new QWidget(this);
  stats->setObjectName("statsBar");
  stats->setAttribute(Qt::WA_StyledBackground);
  auto* stats_row = new QHBoxLayout(stats);
  stats_row->setContentsMargins(24, 8, 24, 8);
  stats_row->setSpacing(20);
  tokens_ = stat(stats_row, QStringLiteral("Tokens"));
  latency_ = stat(stats_row, QStringLiteral("Latency"));
  speed_ = stat(stats_row, QStringLiteral("Speed"));
  model_ = stat(stats_row, QStringLiteral("Model"));
  context_ = stat(stats_row, QStringLiteral("Context"));
  stats_row->addStretch();
  style_ = new QPushButton(QStringLiteral("Style: Default"), stats);
  style_->setObjectName("chatStyleBtn");
  style_->setFlat(true);
  stats_row->addWidget(style_);
  column->addWidget(stats);

  auto* input = new QWidget(this);
  input->setObjectName("inputBar");
  input->setAttribute(Qt::WA_StyledBackground);
  input->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* input_column = new QVBoxLayout(input);
  input_column->setContentsMargins(20, 8, 20, 16);
  input_column->setSpacing(6);

  turn_actions_ = new QWidget(input);
  turn_actions_->setObjectName("turnActions");
  auto* actions_row = new QHBoxLayout(turn_actions_);
  actions_row->setContentsMargins(0, 0, 0, 0);
  actions_row->addStretch();
  regenerate_ = new QPushButton(QStringLiteral("↻ Regenerate"), turn_actions_);
  edit_ = new QPushButton(QStringLiteral("✎ Edit last"), turn_actions_);
  for (QPushButton* b : {regenerate_, edit_}) {
    b->setObjectName("turnBtn");
    b->setCursor(Qt::PointingHandCursor);
    actions_row->addWidget(b);
  }
  turn_actions_->hide();
  input_column->addWidget(turn_actions_);

  composer_ = new GrowingTextEdit(input);
  composer_->setObjectName("promptInput");
  composer_->setPlaceholderText(QStringLiteral("Enter your prompt..."));
  composer_->set_space_source(view_, MessagesView::MIN_HEIGHT);
  grip_ = new InputResizeGrip(composer_, input);
  input_column->addWidget(grip_);

  auto* row = new QHBoxLayout();
  row->setSpacing(10);
  row->addWidget(composer_, 1);
  send_ = new QPushButton(QStringLiteral("↑"), input);
  send_->setObjectName("sendBtn");
  send_->setFixedSize(48, 48);
  send_->setCursor(Qt::PointingHandCursor);
  // The stylesheet reads the "stop" property, and set_send_mode flips it.
  send_->setProperty("stop", "false");
  row->addWidget(send_, 0, Qt::AlignBottom);
  input_column->addLayout(row);

  auto* hint = new QLabel(QStringLiteral("Enter to send  ·  Shift+Enter for new line  ·  drag the handle to resize"), input);
  hint->setObjectName("inputHint");
  hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  hint->setFixedHeight(hint->sizeHint().height());
  input_column->addWidget(hint);
  column->addWidget(input);

  connect(send_, &QPushButton::clicked, this, [this] { send_or_stop(); });
  connect(composer_, &GrowingTextEdit::submit, this, [this] { send_or_stop(); });
  connect(regenerate_, &QPushButton::clicked, this, [this] { regenerate(); });
  connect(edit_, &QPushButton::clicked, this, [this] { edit_last(); });
}

QLabel* ChatArea::stat(QHBoxLayout* layout, const QString& label) {
  // The label is created without a parent; addWidget reparents it into the stats bar.
  auto* figure = new QLabel();
  figure->setObjectName("stat");
  figure->setProperty(LABEL_PROPERTY, label);
  set_stat(figure, QStringLiteral("—"));
  layout->addWidget(figure);
  return figure;
}

void ChatArea::set_stat(QLabel* figure, const QString& value) {
  figure->setText(figure->property(LABEL_PROPERTY).toString() + QStringLiteral(": ") + value);
}

void ChatArea::send(std::optional<QString> prompt) {
  // With no argument, the trimmed composer text is sent. A given prompt is sent as it is, and the
  // composer is left untouched.
  const bool from_composer = !prompt.has_value();
  const QString text = from_composer ? composer_->toPlainText().trimmed() : *prompt;
  // Empty text, or a reply already running, ends the call with nothing changed.
  if (text.isEmpty() || state_.is_generating) return;
  // With neither a local model nor cloud, only a hint bubble is added; nothing is sent and no
  // state changes.
  if (!state_.current_model && !state_.cloud_enabled) {
    view_->add_bubble(QStringLiteral("assistant"), QStringLiteral("Pick a model from the sidebar to start chatting."));
    return;
  }

  // The flag is set before the request, so a second send_or_stop during the reply aborts instead
  // of sending again.
  state_.is_generating = true;
  set_send_mode(true);
  turn_actions_->hide();
  if (from_composer) composer_->clear();

  view_->add_bubble(QStringLiteral("user"), text);
  // reply_ points at the new assistant bubble; chunks, completion and errors all write into it.
  reply_ = view_->add_bubble(QStringLiteral("assistant"));
  reply_->set_typing();

  // The timer and token count restart for each reply, and on_done hands both to reply_figures.
  clock_.start();
  full_.clear();
  tokens_counted_ = 0;

  state_.gen_reply = engine_.generate(
      generate_body(state_, text), [this](const QJsonObject& chunk) { on_chunk(chunk); },
      [this](bool aborted) { on_done(aborted); }, [this] { on_error(); });
}

void ChatArea::on_chunk(const QJsonObject& chunk) {
  const QString token = chunk.value("token").toString();
  // Empty tokens are not counted, but the bubble is still refreshed and scrolled.
  if (!token.isEmpty()) {
    full_ += token;
    ++tokens_counted_;
  }
  if (reply_) reply_->set_content(full_);
  view_->scroll_to_bottom();
}

void ChatArea::on_done(bool aborted) {
  state_.is_generating = false;
  state_.gen_reply = nullptr;
  set_send_mode(false);
  // An aborted reply with no text is left blank. A reply that finished with no text shows the hint
  // about the token budget.
  if (reply_ && full_.isEmpty()) {
    if (aborted) reply_->set_content(QString());
    else reply_->set_content(no_output_text());
  }
  // total_tokens carries across replies until reset_stats zeroes it; reply_figures gets the
  // previous total and this reply's count.
  const ReplyFigures figures = reply_figures(state_.total_tokens, tokens_counted_, full_, clock_.elapsed());
  state_.total_tokens = figures.total_tokens;
  set_stat(tokens_, QString::number(figures.total_tokens));
  set_stat(latency_, figures.latency);
  set_stat(speed_, figures.speed);
  composer_->setFocus();
  // Only a finished or aborted reply emits this; on_error does not.
  emit reply_finished();
  update_turn_actions();
}

void ChatArea::on_error() {
  state_.is_generating = false;
  state_.gen_reply = nullptr;
  set_send_mode(false);
  // The error path leaves the stats and the turn actions as they were.
  if (reply_) reply_->set_content(QStringLiteral("[Error: Could not reach the Quorvel engine.]"));
  composer_->setFocus();
}

void ChatArea::send_or_stop() {
  if (state_.is_generating) {
    abort_reply();
    return;
  }
  send();
}

void ChatArea::abort_reply() {
  if (state_.gen_reply) state_.gen_reply->abort();
}

void ChatArea::show_messages(const QJsonArray& messages) {
  view_->clear();
  view_->set_stick_to_bottom(true);
  for (const QJsonValue& m : messages) {
    const QJsonObject message = m.toObject();
    // Any role other than "user" is shown as an assistant bubble.
    const bool user = message.value("role").toString() == QLatin1String("user");
    view_->add_bubble(user ? QStringLiteral("user") : QStringLiteral("assistant"), message.value("content").toString());
  }
  update_turn_actions();
}

void ChatArea::set_send_mode(bool stop) {
  send_->setText(stop ? QStringLiteral("■") : QStringLiteral("↑"));
  send_->setProperty("stop", stop ? "true" : "false");
  // A changed dynamic property does not restyle a widget by itself, so it is repolished.
  _repolish(send_);
}

void ChatArea::update_turn_actions() {
  // The actions are hidden during a reply and when the view has no assistant bubble.
  turn_actions_->setVisible(!state_.is_generating && view_->has_assistant());
}

void ChatArea::regenerate() {
  if (state_.is_generating) return;
  take_back_last(QStringLiteral("Nothing to regenerate yet."), true);
}

void ChatArea::edit_last() {
  if (state_.is_generating) return;
  take_back_last(QStringLiteral("Nothing to edit yet."), false);
}

void ChatArea::take_back_last(const QString& nothing_message, bool resend) {
  engine_.post(QStringLiteral("/api/chats/undo_last"), QJsonObject{}, [this, nothing_message, resend](const QJsonValue& reply) {
    const QJsonObject answer = reply.toObject();
    // Any answer without ok set to true and a string prompt gives the toast, and no bubble is
    // removed.
    if (!answer.value("ok").toBool() || !answer.value("prompt").isString()) {
      emit toast_requested(nothing_message, true);
      return;
    }
    const QString prompt = answer.value("prompt").toString();
    // The last two bubbles, the prompt and its reply, are removed before resending or editing.
    view_->remove_last(2);
    if (resend) {
      // The resend goes through send() with the prompt, so the composer's own text is not touched.
      send(prompt);
      return;
    }
    turn_actions_->hide();
    composer_->setPlainText(prompt);
    composer_->moveCursor(QTextCursor::End);
    composer_->setFocus();
  });
}

void ChatArea::reset_stats() {
  state_.total_tokens = 0;
  // Model and Context are not reset here.
  for (QLabel* figure : {tokens_, latency_, speed_}) set_stat(figure, QStringLiteral("—"));
}

void ChatArea::copy_conversation() {
  const int n = view_->copy_conversation();
  if (n == 0) {
    emit toast_requested(QStringLiteral("Nothing to copy yet"), false);
    return;
  }
  // The count is formatted with US English digit grouping; for example, 12345 becomes "12,345".
  const QString count = QLocale(QLocale::English, QLocale::UnitedStates).toString(n);
  emit toast_requested(QStringLiteral("Conversation copied (%1 characters)").arg(count), false);
}

}  // namespace quorvel::window
