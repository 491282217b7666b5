// The conversation view and the composer on their own: replies streamed
// piece by piece look exactly as if rendered whole, reasoning folds as it
// should, bubbles size to their text, the view follows the newest message
// only while the user is at the bottom, and the composer's height follows
// its text or the grip.
#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QVBoxLayout>

#include "live_engine.h"
#include "window/chat_area.h"
#include "window/composer.h"
#include "window/engine_client.h"
#include "window/message_bubble.h"
#include "window/messages_view.h"
#include "window/reply_text.h"
#include "window/text_helpers.h"
#include "window/turn.h"
#include "window/window_state.h"

namespace quorvel::window {
namespace {

using quorvel::test::wait_until;

// What a reader sees of a rich text: its characters and its links.
struct Shown {
  QString text;
  QList<std::pair<QString, QString>> links;  // (visible text, target)
  // Defaulted equality compares the text, then the links in order, so gtest can compare two Shown
  // values directly.
  bool operator==(const Shown&) const = default;
};

// Lets gtest print both sides readably when a comparison fails.
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  out << '"' << s.text.toStdString() << '"';
  for (const auto& [text, href] : s.links) out << " [" << text.toStdString() << " -> " << href.toStdString() << ']';
  return out;
}

Shown shown(const QTextDocument& doc) {
  Shown out{doc.toPlainText(), {}};
  // Qt can split one link into several anchor fragments when its format varies; only fragments
  // with the same target that touch end to start are joined. Two separate links to one address
  // therefore stay two, and a link whose label crosses a line break is listed once for each block.
  int last_end = -1;
  for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
    for (auto it = b.begin(); !it.atEnd(); ++it) {
      const QTextFragment f = it.fragment();
      if (!f.charFormat().isAnchor()) continue;
      const QString href = f.charFormat().anchorHref();
      if (!out.links.isEmpty() && out.links.back().second == href && last_end == f.position()) {
        out.links.back().first += f.text();
      } else {
        out.links.append({f.text(), href});
      }
      last_end = f.position() + f.length();
    }
  }
  return out;
}

// The whole text rendered at once into the same kind of pane.
Shown rendered_whole(const QString& text) {
  QTextDocument whole;
  // pre-wrap keeps runs of spaces and line breaks as the plain text has them, so the only
  // differences left to find are in how pieces were rendered.
  whole.setHtml("<span style=\"white-space: pre-wrap\">" + render_inline(text) + "</span>");
  return shown(whole);
}

TEST(ReplyText, StreamedPieceByPieceShowsWhatTheWholeTextRenders) {
  const QString long_word = QString(65, u'x');
  QString many_lines;
  for (int i = 0; i < 30; ++i) {
    many_lines += QString("%1. see https://example.org/%1 or [this](http://a.b/%1)%2\n").arg(i).arg(i % 7 ? "" : "\n");
  }
  struct Case {
    const char* what;
    QString text;
  };
  const Case cases[] = {
      {"lines and blank lines", "First line\n\nsecond & <third>\n- item one\n- item two\n"},
      {"a bare address arriving in pieces", "see https://example.org/a/b?c=1 and (https://x.io/y) too"},
      {"a markdown link", "read [the docs](https://example.org/docs) first\nthen [more](http://a.b/c)"},
      {"long words get breaks across pieces", "a " + long_word + " b\n" + long_word},
      {"a link label over a line break", "[two\nlines](https://example.org) after"},
      {"a bracket left open", "[not a link\nstill text] (https://example.org)"},
      {"code", "```cpp\nfor (int i = 0; i < n; ++i) {\n    a[i]  =  b[i] & 0xff;\n}\n```"},
      {"many lines", many_lines},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Piece sizes 1, 3 and 7 cut the text at different points, so links, entities, long words and
    // code fences are split in different places.
    for (int size : {1, 3, 7}) {
      ReplyText pane;
      // Each call passes the whole text received so far, as streaming does. at steps by size until
      // it passes the end, and left() clamps, so the last call always shows the full text: for 7
      // characters in pieces of 3, the lengths are 3, 6 and 9.
      for (qsizetype at = size; at < c.text.size() + size; at += size) pane.set_plain(c.text.left(at));
      EXPECT_EQ(shown(*pane.document()), rendered_whole(c.text)) << "pieces of " << size;
    }
  }
}

TEST(ReplyText, KeepsTheIndentationOfCode) {
  ReplyText pane;
  pane.set_plain("def f():\n    return  1");
  // The four leading spaces and the double space must survive exactly.
  EXPECT_EQ(pane.document()->toPlainText(), "def f():\n    return  1");
}

TEST(ReplyText, TextThatDoesNotContinueReplacesWhatWasShown) {
  ReplyText pane;
  pane.set_plain("first answer\nwith two lines");
  // "another" does not continue the earlier text, so the pane must redo its content instead of
  // appending.
  pane.set_plain("another");
  EXPECT_EQ(shown(*pane.document()), rendered_whole("another"));
  pane.set_html("<b>typing</b>");
  // Plain text after HTML content must replace it in full as well.
  pane.set_plain("another again");
  EXPECT_EQ(shown(*pane.document()), rendered_whole("another again"));
}

// A bubble's think block as a reply arrives: each step is the whole text
// received so far.
TEST(MessageBubble, ReasoningFoldsAsTheReplyArrives) {
  struct Step {
    QString raw;
    bool block;          // the think block is shown
    QString header;      // its header
    QString reasoning;   // what its body shows
    QString answer;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"streamed: opens itself while thinking and stays open for the answer",
       {{"<think>", true, "▾ Thinking…", "", ""},
        {"<think>Let me see", true, "▾ Thinking…", "Let me see", ""},
        {"<think>Let me see</think>\n\nThe answer", true, "▾ Reasoning", "Let me see", "The answer"}}},
      {"a finished reply starts closed", {{"<think>plan it</think>Done.", true, "▸ Reasoning", "plan it", "Done."}}},
      {"an empty block shows no block", {{"<think> </think>Just this", false, "", "", "Just this"}}},
      {"no reasoning", {{"Plain <b>", false, "", "", "Plain <b>"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A reply starts in the typing state, as it does while streaming, before each step sets the
    // whole raw text.
    MessageBubble bubble("assistant");
    bubble.set_typing();
    for (const Step& step : c.steps) {
      bubble.set_content(step.raw);
      ThinkBlock* think = bubble.think_block();
      // think_block() may be null when no block was ever made; null and hidden both count as no
      // block shown.
      ASSERT_EQ(think && !think->isHidden(), step.block) << step.raw.toStdString();
      if (step.block) {
        EXPECT_EQ(think->header()->text(), step.header);
        // ▸ marks a closed block, whose scroll area must be hidden; ▾ marks an open one, whose
        // scroll area shows.
        EXPECT_EQ(think->scroll()->isHidden(), step.header.startsWith(u'▸'));
        EXPECT_EQ(think->body()->plain(), step.reasoning);
      }
      EXPECT_EQ(bubble.answer()->plain(), step.answer);
      // plain() must equal plain_text of the raw reply, however the reasoning was split out.
      EXPECT_EQ(bubble.plain(), plain_text(step.raw));
    }
  }
}

TEST(MessageBubble, HeaderClickFoldsAndUnfolds) {
  MessageBubble bubble("assistant");
  // Set whole, the reply starts with the block closed, so the first click opens it and the second
  // closes it.
  bubble.set_content("<think>plan</think>answer");
  ThinkBlock* think = bubble.think_block();
  think->header()->click();
  EXPECT_TRUE(think->is_open());
  EXPECT_EQ(think->header()->text(), "▾ Reasoning");
  think->header()->click();
  EXPECT_FALSE(think->is_open());
  EXPECT_TRUE(think->scroll()->isHidden());
}

TEST(MessageBubble, WidthFollowsTheWidestLineWithinFloorAndCap) {
  MessageBubble bubble("assistant");
  // The expected widths are measured with the font at the bubble's starting pixel size, the same
  // size the bubble uses.
  QFont font = bubble.answer()->font();
  font.setPixelSize(MessageBubble::START_FONT_PX);
  const QFontMetrics metrics(font);
  const QString wide = "a somewhat wider line of text";
  struct Case {
    QString raw;
    int cap;
    int width;
  };
  // Cases: an empty reply gives FLOOR; otherwise the widest line's advance plus a fixed margin,
  // with think text counting too; 400 w's are held to a cap of 400; a cap below FLOOR still gives
  // FLOOR.
  const Case cases[] = {
      {"", 600, MessageBubble::FLOOR},
      {"short\n" + wide + "\nmid line", 600, metrics.horizontalAdvance(wide) + 44},
      {"<think>" + wide + "</think>ok", 600, metrics.horizontalAdvance(wide) + 44},
      {QString(400, u'w'), 400, 400},
      {QString(400, u'w'), 10, MessageBubble::FLOOR},
  };
  for (const Case& c : cases) {
    // One bubble is reused for every case, so the last case also checks that the width shrinks
    // back when the content does.
    bubble.set_cap(c.cap);
    bubble.set_content(c.raw);
    EXPECT_EQ(bubble.frame()->width(), c.width) << c.raw.left(40).toStdString();
  }
}

TEST(MessagesView, ConversationTextIsTheNonBlankMessagesInOrder) {
  MessagesView view;
  view.add_bubble("user", "  Hello  ");
  view.add_bubble("assistant", "<think>hm</think>Hi there");
  view.add_bubble("user", "Thanks");
  view.add_bubble("assistant", " ");
  // Messages are trimmed and labelled, the reasoning comes before the answer, and the blank last
  // reply is left out.
  EXPECT_EQ(view.conversation_text(), "You:\nHello\n\nQuorvel:\nhm\n\nHi there\n\nYou:\nThanks");
  // The last reply is blank, so there is nothing to copy from it.
  EXPECT_EQ(view.conversation_text(true), "");
  // remove_last returns how many bubbles it removed: 1 here, and 3 when asked for 5 with only 3
  // left.
  EXPECT_EQ(view.remove_last(1), 1);
  EXPECT_EQ(view.conversation_text(true), "Quorvel:\nhm\n\nHi there");
  EXPECT_EQ(view.remove_last(5), 3);
  EXPECT_FALSE(view.has_assistant());
}

TEST(MessagesView, EmptyStateShowsUntilTheFirstBubble) {
  MessagesView view;
  EXPECT_FALSE(view.empty_state()->isHidden());
  view.add_bubble("user", "hi");
  EXPECT_TRUE(view.empty_state()->isHidden());
  // clear() keeps the empty state hidden; only show_empty() brings it back, and it removes the
  // bubbles as well.
  view.clear();
  EXPECT_TRUE(view.empty_state()->isHidden());
  EXPECT_TRUE(view.bubbles().isEmpty());
  view.add_bubble("user", "again");
  view.show_empty();
  EXPECT_FALSE(view.empty_state()->isHidden());
  EXPECT_TRUE(view.bubbles().isEmpty());
}

// The user scrolls up while a reply grows: the view stays put and offers
// the jump button, which brings it back to following.
TEST(MessagesView, FollowsTheBottomOnlyUntilTheUserScrollsUp) {
  MessagesView view;
  view.resize(700, 400);
  view.show();
  for (int i = 0; i < 6; ++i) view.add_bubble(i % 2 ? "assistant" : "user", QString("message %1\nline\nline").arg(i));
  MessageBubble* reply = view.add_bubble("assistant");
  QScrollBar* bar = view.verticalScrollBar();
  // Layout and scrolling settle through events after show, so this waits rather than checking at
  // once.
  ASSERT_TRUE(wait_until([&] { return bar->maximum() > 0 && bar->value() == bar->maximum(); }, 5000));
  EXPECT_TRUE(view.jump_button()->isHidden());

  bar->setValue(0);
  // Moving away from the bottom must turn following off and show the jump button at once.
  EXPECT_FALSE(view.stick_to_bottom());
  EXPECT_TRUE(view.jump_button()->isVisible());
  QString text;
  for (int i = 0; i < 20; ++i) {
    text += "more text of the reply\n";
    reply->set_content(text);
    // scroll_to_bottom is called as streaming would call it, but must do nothing while the user is
    // scrolled up.
    view.scroll_to_bottom();
  }
  QTest::qWait(50);
  EXPECT_EQ(bar->value(), 0);

  view.jump_button()->click();
  EXPECT_TRUE(view.stick_to_bottom());
  EXPECT_TRUE(view.jump_button()->isHidden());
  reply->set_content(text + "and the end\n\n\n\n");
  // After the jump, new growth must be followed again.
  EXPECT_TRUE(wait_until([&] { return bar->value() == bar->maximum(); }, 5000));

  // Sending (a user bubble) always follows again.
  bar->setValue(0);
  view.add_bubble("user", "next question");
  // A new user bubble brings the view back to following, even from the top.
  EXPECT_TRUE(wait_until([&] { return bar->value() == bar->maximum() && bar->value() > 0; }, 5000));
}

// The composer in a column above a conversation that gives up its height.
class Composer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto* column = new QVBoxLayout(&window_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    view_ = new QWidget;
    // The view's minimum height matches the 120-pixel reserve given to set_space_source, so the
    // composer can take the view down to exactly its minimum.
    view_->setMinimumHeight(120);
    column->addWidget(view_, 1);
    composer_ = new GrowingTextEdit;
    composer_->set_space_source(view_, 120);
    grip_ = new InputResizeGrip(composer_);
    column->addWidget(grip_);
    column->addWidget(composer_);
    // As the window does: a minimum of its own, so a tall box cannot hold
    // the window open.
    window_.setMinimumSize(200, 200);
    window_.resize(600, 500);
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
  }

  // Presses the grip at `from_y` and moves the pointer to each of `to_ys`,
  // all on the screen relative to where the grip was at the press (the grip
  // itself moves as the box grows).
  void drag(int from_y, std::initializer_list<int> to_ys) {
    // The origin is taken before the press because the grip moves as the box grows during the
    // drag.
    const QPointF origin = grip_->mapToGlobal(QPointF(10, 0));
    QTest::mousePress(grip_, Qt::LeftButton, {}, QPoint(10, from_y));
    for (int y : to_ys) {
      const QPointF global = origin + QPointF(0, y);
      // Built by hand so that the move carries the held left button and a screen position measured
      // from the press-time origin.
      QMouseEvent move(QEvent::MouseMove, grip_->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                       Qt::NoModifier);
      QApplication::sendEvent(grip_, &move);
    }
    QTest::mouseRelease(grip_, Qt::LeftButton);
  }

  QWidget window_;
  QWidget* view_ = nullptr;
  GrowingTextEdit* composer_ = nullptr;
  InputResizeGrip* grip_ = nullptr;
};

TEST_F(Composer, GrowsWithItsTextUpToTheAutoLimit) {
  EXPECT_EQ(composer_->height(), GrowingTextEdit::MIN_H);
  composer_->setPlainText("one\ntwo\nthree\nfour");
  const int four_lines = composer_->height();
  EXPECT_GT(four_lines, GrowingTextEdit::MIN_H);
  // The column is laid out in the same event: the view already gave way.
  EXPECT_EQ(view_->height() + grip_->height() + four_lines, window_.height());
  composer_->setPlainText(QString("line\n").repeated(40));
  // Forty lines go past the automatic limit, so the box stops at AUTO_MAX_H.
  EXPECT_EQ(composer_->height(), GrowingTextEdit::AUTO_MAX_H);
  composer_->clear();
  EXPECT_EQ(composer_->height(), GrowingTextEdit::MIN_H);
}

TEST_F(Composer, GripDragStopsAtTheLimitAndTurnsBackAtOnce) {
  const int limit = composer_->max_drag_height();
  // The drag limit is MIN_H plus the height the view can give up above its 120-pixel reserve.
  EXPECT_EQ(limit, GrowingTextEdit::MIN_H + view_->height() - 120);
  // Far above the limit, then 30 pixels back down.
  drag(5, {-100, -600, -570});
  EXPECT_EQ(composer_->height(), limit - 30);
  EXPECT_EQ(composer_->manual_height(), limit - 30);
  // Typing does not resize a dragged box.
  composer_->setPlainText("a\nb\nc");
  EXPECT_EQ(composer_->height(), limit - 30);

  // The window shrinks below the dragged height: the box follows.
  window_.resize(600, 300);
  QTest::qWait(20);
  composer_->reclamp();
  EXPECT_EQ(view_->height(), 120);
  // In a 300-pixel window the view sits at its 120 minimum, and the grip and box share the rest.
  EXPECT_EQ(view_->height() + grip_->height() + composer_->height(), 300);

  QTest::mouseDClick(grip_, Qt::LeftButton);
  // A double click on the grip drops the manual height, and the box goes back to sizing itself to
  // its three lines.
  EXPECT_FALSE(composer_->manual_height());
  EXPECT_LT(composer_->height(), GrowingTextEdit::AUTO_MAX_H);
}

TEST_F(Composer, EnterSubmitsAndShiftEnterBreaksTheLine) {
  QSignalSpy submits(composer_, &GrowingTextEdit::submit);
  composer_->setFocus();
  QTest::keyClicks(composer_, "first");
  QTest::keyClick(composer_, Qt::Key_Return, Qt::ShiftModifier);
  QTest::keyClicks(composer_, "second");
  EXPECT_EQ(submits.count(), 0);
  QTest::keyClick(composer_, Qt::Key_Return);
  // Keypad Enter also submits, which makes two submits in all; neither press adds a line break.
  QTest::keyClick(composer_, Qt::Key_Enter, Qt::KeypadModifier);
  EXPECT_EQ(submits.count(), 2);
  EXPECT_EQ(composer_->toPlainText(), "first\nsecond");
}

TEST(ChatAreaCopy, SaysHowMuchWasCopied) {
  // Copying works only on the view, so this engine is never called.
  Engine engine("http://127.0.0.1:9");
  WindowState state;
  ChatArea area(engine, state);
  QSignalSpy toasts(&area, &ChatArea::toast_requested);
  area.copy_conversation();
  area.view()->add_bubble("user", QString(1229, u'a'));  // with "You:\n", 1234 characters
  area.copy_conversation();
  ASSERT_EQ(toasts.count(), 2);
  EXPECT_EQ(toasts[0], (QList<QVariant>{"Nothing to copy yet", false}));
  // The count is shown with a thousands separator: 1234 becomes "1,234".
  EXPECT_EQ(toasts[1], (QList<QVariant>{"Conversation copied (1,234 characters)", false}));
  EXPECT_EQ(QApplication::clipboard()->text().size(), 1234);
}

TEST(Turn, FiguresAfterAReply) {
  struct Case {
    int before, tokens;
    QString text;
    qint64 ms;
    ReplyFigures want;
  };
  // 30 + 120 = 150 tokens, and 120 tokens in 2 s give 60.0 tok/s; 7 tokens in 3 s give 2.3; with
  // no tokens counted, 3 words are added to 5 to give 8, and the speed shows as a dash.
  const Case cases[] = {
      {30, 120, "x", 2000, {150, "2000 ms", "60.0 tok/s"}},
      {0, 7, "x", 3000, {7, "3000 ms", "2.3 tok/s"}},
      // Nothing counted (the engine sent text in no token): words instead.
      {5, 0, " three  plain\nwords ", 40, {8, "40 ms", "—"}},
      {0, 0, "", 12, {0, "12 ms", "—"}},
  };
  for (const Case& c : cases) {
    const ReplyFigures got = reply_figures(c.before, c.tokens, c.text, c.ms);
    EXPECT_EQ(got.total_tokens, c.want.total_tokens);
    EXPECT_EQ(got.latency, c.want.latency);
    EXPECT_EQ(got.speed, c.want.speed);
  }
}

TEST(Turn, BodyTakesTheChatsOwnValuesOverTheWindows) {
  WindowState state;
  // A bare WindowState supplies the default model name and the window's generation values, and the
  // prompt is always streamed.
  EXPECT_EQ(generate_body(state, "hi"),
            (QJsonObject{{"model", "default"}, {"prompt", "hi"}, {"stream", true}, {"temperature", 0.7},
                         {"max_tokens", 512}, {"top_p", 0.9}, {"top_k", 40}, {"repeat_penalty", 1.1}}));
  state.current_model = "qwen/a.gguf";
  // Values saved with the chat override the window's own: top_k 20 replaces 40, preset is never
  // sent, and reasoning is sent.
  state.chat_gen = QJsonObject{{"top_k", 20}, {"preset", "precise"}, {"reasoning", "shown"}};
  const QJsonObject body = generate_body(state, "hi");
  EXPECT_EQ(body["model"], "qwen/a.gguf");
  EXPECT_EQ(body["top_k"], 20);
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["reasoning"], "shown");
  EXPECT_FALSE(body.contains("preset"));
  // An empty reasoning value is left out of the body entirely.
  state.chat_gen = QJsonObject{{"reasoning", ""}};
  EXPECT_FALSE(generate_body(state, "hi").contains("reasoning"));
}

}  // namespace
}  // namespace quorvel::window
