// Puts the real window, on a real engine, into a state worth looking at,
// for tools/screenshots.sh: the window starts as `quorvel --ui` starts it
// (fonts, maximised), waits for its first connection, sets up one scene
// through its own widgets, and then writes the ready file so the script
// can take the picture. It runs until it is ended.
//
//   quorvel-window-shots --url BASE --ready FILE [--models-open]
//       [--chat ID [--open-think N]...] [--send PROMPT]
//
// --models-open  unfolds the "Models" section (the loaded model's family
//                opens with it).
// --chat ID      opens the saved chat ID as the chat list would, through
//                /api/chats/load, so the engine continues that chat.
// --open-think N unfolds the reasoning of the Nth reply (from 1).
// --send PROMPT  then sends PROMPT and waits for the streamed reply.

#include <QApplication>
#include <QFile>
#include <QJsonArray>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QTimer>
#include <cstdio>
#include <functional>

#include "window/chat_area.h"
#include "window/message_bubble.h"
#include "window/messages_view.h"
#include "window/models_sidebar.h"
#include "window/palette.h"
#include "window/quorvel_window.h"
#include "window/window_main.h"

using namespace quorvel::window;

namespace {

struct Scene {
  QString url;
  QString ready;
  bool models_open = false;
  QString chat;
  QList<int> open_think;
  QString send;
};

// Runs `then` once `ready` holds, checking every 50 ms.
void when(const std::function<bool()>& ready, const std::function<void()>& then) {
  auto* timer = new QTimer;
  QObject::connect(timer, &QTimer::timeout, [timer, ready, then] {
    if (!ready()) return;
    timer->stop();
    timer->deleteLater();
    then();
  });
  timer->start(50);
}

void say_ready(const Scene& scene) {
  // Time for the last layout, scroll and paint.
  QTimer::singleShot(1200, [path = scene.ready] {
    QFile f(path);
    if (f.open(QIODevice::WriteOnly)) f.write("ready\n");
  });
}

void send_then_ready(QuorvelWindow& win, const Scene& scene) {
  if (scene.send.isEmpty()) return say_ready(scene);
  win.chat()->send(scene.send);
  when([&win] { return !win.state().is_generating; }, [scene] { say_ready(scene); });
}

// As the chat list opens a chat: its messages, then its own settings.
void open_chat(QuorvelWindow& win, const Scene& scene) {
  win.engine().post(QStringLiteral("/api/chats/load"), QJsonObject{{"id", scene.chat}}, [&win, scene](const QJsonValue& r) {
    win.chat()->show_messages(r.toObject().value("messages").toArray());

    QList<MessageBubble*> replies;
    for (MessageBubble* b : win.chat()->view()->bubbles()) {
      if (!b->is_user()) replies.append(b);
    }
    for (int n : scene.open_think) {
      if (n >= 1 && n <= replies.size() && replies[n - 1]->think_block()) replies[n - 1]->think_block()->header()->click();
    }
    win.engine().get(QStringLiteral("/api/chats/gen?id=") + scene.chat, [&win, scene](const QJsonValue& g) {
      win.state().chat_gen = g.toObject().value("gen").toObject();
      send_then_ready(win, scene);
    });
  });
}

}  // namespace

int main(int argc, char** argv) {
  Scene scene;
  for (int i = 1; i < argc; ++i) {
    const QByteArray arg = argv[i];
    if (arg == "--models-open") {
      scene.models_open = true;
      continue;
    }
    if (i + 1 == argc) break;
    const QString value = QString::fromLocal8Bit(argv[++i]);
    if (arg == "--url") scene.url = value;
    else if (arg == "--ready") scene.ready = value;
    else if (arg == "--chat") scene.chat = value;
    else if (arg == "--open-think") scene.open_think.append(value.toInt());
    else if (arg == "--send") scene.send = value;
  }
  if (scene.url.isEmpty() || scene.ready.isEmpty()) {
    std::fprintf(stderr, "usage: quorvel-window-shots --url BASE --ready FILE [--models-open] [--chat ID "
                         "[--open-think N]...] [--send PROMPT]\n");
    return 2;
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName(QString::fromUtf8(APP_NAME.data(), APP_NAME.size()));
  register_fonts();
  QFont font = QApplication::font();
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setStyleStrategy(QFont::PreferAntialias);
  QApplication::setFont(font);

  QuorvelWindow win(scene.url);
  win.show();
  QTimer::singleShot(0, &win, &QuorvelWindow::maximise);

  // The first connection has run once the stored settings and the models
  // list have arrived.
  bool settings = false;
  QObject::connect(&win, &QuorvelWindow::settings_loaded, [&settings] { settings = true; });
  when([&win, &settings] { return settings && !win.state().all_models.isEmpty(); }, [&win, scene] {
    if (scene.models_open) win.models()->toggle_models();
    if (scene.chat.isEmpty()) send_then_ready(win, scene);
    else open_chat(win, scene);
  });
  return app.exec();
}
