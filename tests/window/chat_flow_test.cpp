// A conversation through the real engine service: sending streams a reply
// into the view and the engine saves the same text; stopping keeps what
// arrived; regenerate and edit take back the last exchange; an engine that
// is down gives an error bubble, and the window works once it is back.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QLabel>
#include <QTextDocument>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "live_engine.h"
#include "window/chat_area.h"
#include "window/composer.h"
#include "window/engine_client.h"
#include "window/message_bubble.h"
#include "window/messages_view.h"
#include "window/reply_text.h"
#include "window/quorvel_window.h"
#include "window/window_state.h"

namespace quorvel::window {
namespace {

using quorvel::test::LiveEngine;
using quorvel::test::wait_until;

const QString MODEL = "tiny-dense.gguf";
const QString ENGINE_DOWN = "[Error: Could not reach the Quorvel engine.]";

// Each test gets a real engine serving MODEL and a ChatArea that talks to it through the window's
// own client; EngineComesBack passes false and calls live_.start() later.
class ChatFlow : public ::testing::Test {
 protected:
  explicit ChatFlow(bool engine_up = true) : live_({{MODEL.toStdString()}}, engine_up) {}

  // Temperature 0 and a small max_tokens keep replies short and the same from run to run; tests
  // that need longer replies raise max_tokens.
  void SetUp() override {
    state_.gen.temperature = 0;
    state_.gen.max_tokens = 24;
    area_.resize(900, 700);
    area_.show();
  }

  // A call through the window's own client, waited for.
  QJsonObject call(const QString& path, const QJsonObject& body = {}) {
    // The answer arrives later through the callback, so this waits for it; on time-out the
    // expectation fails and value_or yields an empty object instead of throwing.
    std::optional<QJsonValue> answer;
    engine_.post(path, body, [&](const QJsonValue& v) { answer = v; });
    EXPECT_TRUE(wait_until([&] { return answer.has_value(); }));
    return answer.value_or(QJsonValue()).toObject();
  }

  void load_model() {
    // In a void helper, a failed ASSERT returns only from the helper; current_model is set only
    // once the engine has reported the model loaded.
    ASSERT_EQ(call("/api/load", {{"model", MODEL}})["status"], "loaded");
    state_.current_model = MODEL;
  }

  // Types into the composer and presses Enter.
  void type_and_send(const QString& text) {
    area_.composer()->setFocus();
    area_.composer()->setPlainText(text);
    // Enter goes through the composer's own key handling, as a user's press would, instead of
    // calling the send method.
    QTest::keyClick(area_.composer(), Qt::Key_Return);
  }

  // Sixty seconds allows a whole reply from the real model; false if it is still generating at
  // that point.
  bool finish() { return wait_until([&] { return !state_.is_generating; }, 60000); }

  // The messages the engine saved in its current chat.
  QJsonArray saved_messages() {
    std::optional<QJsonValue> list;
    engine_.get("/api/chats", [&](const QJsonValue& v) { list = v; });
    EXPECT_TRUE(wait_until([&] { return list.has_value(); }));
    // The chat list names the current chat's id, and the load call turns that id into its saved
    // message array.
    const QString id = list->toObject()["current"].toString();
    return call("/api/chats/load", {{"id", id}})["messages"].toArray();
  }

  QStringList texts() {
    QStringList out;
    for (MessageBubble* b : area_.view()->bubbles()) out << b->plain();
    return out;
  }

  // Members are built in declaration order, so the engine exists before the client reads its base
  // address, and the client and state exist before the ChatArea that is given them.
  LiveEngine live_;
  Engine engine_{live_.base()};
  WindowState state_;
  ChatArea area_{engine_, state_};
};

TEST_F(ChatFlow, SendStreamsTheReplyTheEngineSaves) {
  load_model();
  QSignalSpy finished(&area_, &ChatArea::reply_finished);
  // The spaces around the text test trimming: both the user bubble and the saved message must hold
  // "Hello there".
  type_and_send("  Hello there  ");

  // At once: the composer is empty, the button stops, two bubbles, typing.
  EXPECT_TRUE(state_.is_generating);
  EXPECT_EQ(area_.composer()->toPlainText(), "");
  EXPECT_EQ(area_.send_button()->text(), "■");
  EXPECT_EQ(area_.send_button()->property("stop").toString(), "true");
  EXPECT_TRUE(area_.turn_actions()->isHidden());
  // Right after sending there are exactly two bubbles: the user's message and the reply being
  // typed.
  ASSERT_EQ(texts().size(), 2);
  EXPECT_EQ(texts()[0], "Hello there");

  ASSERT_TRUE(finish());
  EXPECT_EQ(area_.send_button()->text(), "↑");
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(area_.turn_actions()->isVisible());
  const QJsonArray saved = saved_messages();
  ASSERT_EQ(saved.size(), 2);
  EXPECT_EQ(saved[0]["content"], "Hello there");
  // The streamed reply in the view must match what the engine stored, character for character.
  EXPECT_EQ(texts()[1], saved[1]["content"].toString());
  ASSERT_FALSE(texts()[1].isEmpty()) << "the tiny model answered nothing";
  EXPECT_TRUE(area_.speed_figure()->text().endsWith(" tok/s")) << area_.speed_figure()->text().toStdString();
  EXPECT_TRUE(area_.latency_figure()->text().endsWith(" ms"));
  // The figure reads like "Label: 42"; section(": ", 1) takes "42", and toInt gives 0 for anything
  // that is not a number.
  const int first_total = area_.tokens_figure()->text().section(": ", 1).toInt();
  EXPECT_GT(first_total, 0);

  // The next turn adds to the running total.
  type_and_send("And again");
  ASSERT_TRUE(finish());
  // A second turn must raise the running total above the first, so the figure adds up across turns
  // and is not reset for each reply.
  EXPECT_GT(area_.tokens_figure()->text().section(": ", 1).toInt(), first_total);
  EXPECT_EQ(texts().size(), 4);
}

TEST_F(ChatFlow, StoppingKeepsWhatArrivedAndEnterStops) {
  load_model();
  // A very large token limit keeps the reply streaming long enough to stop it part-way.
  state_.gen.max_tokens = 16000;
  type_and_send("Write a long story");
  MessageBubble* reply = area_.view()->bubbles().last();
  ASSERT_TRUE(wait_until([&] { return !reply->plain().isEmpty(); }));
  // Enter while a reply is generating stops it instead of sending.
  QTest::keyClick(area_.composer(), Qt::Key_Return);
  ASSERT_TRUE(finish());
  const QString kept = reply->plain();
  EXPECT_FALSE(kept.isEmpty());
  EXPECT_FALSE(kept.contains("No output"));
  EXPECT_NE(area_.latency_figure()->text(), "Latency: —");
  EXPECT_TRUE(area_.turn_actions()->isVisible());
  // Text still arriving after the stop would change the bubble during this pause.
  QTest::qWait(100);
  EXPECT_EQ(reply->plain(), kept) << "text arrived after the stop";
}

TEST_F(ChatFlow, StoppingBeforeTheFirstPieceLeavesAnEmptyBubble) {
  load_model();
  type_and_send("Hello");
  // Stopping straight after sending leaves the event loop no chance to deliver a piece first.
  area_.send_or_stop();
  ASSERT_TRUE(finish());
  MessageBubble* reply = area_.view()->bubbles().last();
  EXPECT_EQ(reply->plain(), "");
  // The typing mark must be gone from the answer's document as well, not only from plain().
  EXPECT_EQ(reply->answer()->document()->toPlainText(), "") << "the typing mark stayed";
  EXPECT_NE(area_.latency_figure()->text(), "Latency: —");
}

TEST_F(ChatFlow, RegenerateAndEditTakeBackTheLastExchange) {
  load_model();
  type_and_send("First question");
  ASSERT_TRUE(finish());
  type_and_send("Second question");
  ASSERT_TRUE(finish());

  // Regenerate replaces only the last reply, so there are still four bubbles and the second
  // question stays in place.
  area_.regenerate_button()->click();
  ASSERT_TRUE(wait_until([&] { return state_.is_generating; }));
  ASSERT_TRUE(finish());
  ASSERT_EQ(texts().size(), 4);
  EXPECT_EQ(texts()[2], "Second question");
  const QJsonArray saved = saved_messages();
  ASSERT_EQ(saved.size(), 4);
  EXPECT_EQ(saved[3]["content"].toString(), texts()[3]);

  // Edit removes both bubbles of the last exchange, in the view and in the saved chat, and puts
  // the question back in the composer.
  area_.edit_button()->click();
  ASSERT_TRUE(wait_until([&] { return texts().size() == 2; }));
  EXPECT_EQ(area_.composer()->toPlainText(), "Second question");
  // The cursor sits at the end of the restored text: position 15 for "Second question".
  EXPECT_EQ(area_.composer()->textCursor().position(), QString("Second question").size());
  EXPECT_TRUE(area_.turn_actions()->isHidden());
  EXPECT_FALSE(state_.is_generating);
  EXPECT_EQ(saved_messages().size(), 2);
}

TEST_F(ChatFlow, NothingToTakeBackIsSaidAndChangesNothing) {
  load_model();
  QSignalSpy toasts(&area_, &ChatArea::toast_requested);
  // Each toast emission carries a message and a flag, compared below as a QVariant list.
  area_.regenerate();
  ASSERT_TRUE(wait_until([&] { return toasts.count() == 1; }));
  area_.edit_last();
  ASSERT_TRUE(wait_until([&] { return toasts.count() == 2; }));
  EXPECT_EQ(toasts[0], (QList<QVariant>{"Nothing to regenerate yet.", true}));
  EXPECT_EQ(toasts[1], (QList<QVariant>{"Nothing to edit yet.", true}));
  EXPECT_TRUE(texts().isEmpty());
  EXPECT_FALSE(state_.is_generating);
}

TEST_F(ChatFlow, WithoutAModelNothingIsSent) {
  // No model is loaded and current_model is empty: the hint is shown instead of a send, and the
  // typed text stays in the composer.
  type_and_send("Hello?");
  EXPECT_EQ(texts(), QStringList{"Pick a model from the sidebar to start chatting."});
  EXPECT_EQ(area_.composer()->toPlainText(), "Hello?");
  EXPECT_FALSE(state_.is_generating);
  EXPECT_TRUE(area_.turn_actions()->isHidden());
}

class EngineComesBack : public ChatFlow {
 protected:
  EngineComesBack() : ChatFlow(false) {}
};

TEST_F(EngineComesBack, ErrorBubbleWhileDownThenRepliesOnceUp) {
  // Set directly because an engine that is down cannot load a model.
  state_.current_model = MODEL;
  QSignalSpy finished(&area_, &ChatArea::reply_finished);
  type_and_send("Anyone there?");
  ASSERT_TRUE(finish());
  EXPECT_EQ(texts(), (QStringList{"Anyone there?", ENGINE_DOWN}));
  EXPECT_EQ(area_.send_button()->text(), "↑");
  EXPECT_TRUE(area_.turn_actions()->isHidden());
  EXPECT_EQ(area_.latency_figure()->text(), "Latency: —");
  // An error reply does not count as a finished reply, so the signal must not fire.
  EXPECT_EQ(finished.count(), 0);

  // The same window and client must recover once the engine starts, without being rebuilt.
  live_.start();
  load_model();
  type_and_send("Now?");
  ASSERT_TRUE(finish());
  ASSERT_EQ(texts().size(), 4);
  EXPECT_NE(texts()[3], ENGINE_DOWN);
  EXPECT_EQ(finished.count(), 1);
  EXPECT_TRUE(area_.turn_actions()->isVisible());
}

// The whole window: at the first connection the models list and the stats
// bar fill from the engine, and the window's shortcut and toasts reach the
// conversation.
TEST(WindowWiring, FirstConnectionFillsTheModelsAndTheStatsBar) {
  LiveEngine live({{MODEL.toStdString()}});
  {
    Engine engine(live.base());
    std::optional<QJsonValue> loaded;
    engine.post("/api/load", QJsonObject{{"model", MODEL}}, [&](const QJsonValue& v) { loaded = v; });
    ASSERT_TRUE(wait_until([&] { return loaded.has_value(); }));
  }
  QuorvelWindow window(live.base());
  window.show();
  ChatArea* chat = window.chat();
  ASSERT_TRUE(chat);
  EXPECT_EQ(window.chat_area(), chat);
  ASSERT_TRUE(wait_until([&] { return chat->model_figure()->text() == "Model: " + MODEL; }));
  EXPECT_EQ(window.state().current_model, MODEL);
  EXPECT_TRUE(wait_until([&] { return chat->context_figure()->text() == "Context: 2k"; }));

  // Ctrl+Shift+C on the window reaches the conversation's copy; with no messages it shows the
  // empty-conversation toast.
  QTest::keyClick(&window, Qt::Key_C, Qt::ControlModifier | Qt::ShiftModifier);
  const QLabel* toast = window.findChild<QLabel*>("toast");
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->text(), "Nothing to copy yet");

  // (Announced, not set: setting it would be stored for the next window.)
  emit window.chat_font_px_changed(20);
  EXPECT_EQ(chat->view()->chat_font_px(), 20);
}

}  // namespace
}  // namespace quorvel::window
