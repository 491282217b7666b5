// The window's cost per streamed piece of a long reply: a 4,000-piece
// answer with prose, lists and code is fed to the conversation view the way
// the stream feeds it (append the piece, give the bubble the whole text,
// ask the view to follow the bottom, let the event loop lay out and paint),
// and the time of the first and the last few hundred pieces is compared.
// The late pieces should cost at most twice the early ones.
//
// For comparison the same pieces go to a plain rich-text label that renders
// the whole answer again on every piece.
//
//   reply_view_bench [--pieces N] [--window M] [--baseline]
// The baseline (the whole re-render) takes minutes; it runs only when asked.
// Runs offscreen unless QT_QPA_PLATFORM says otherwise.

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "window/message_bubble.h"
#include "window/messages_view.h"
#include "window/text_helpers.h"

namespace {

using quorvel::window::MessageBubble;
using quorvel::window::MessagesView;

// A long answer as a model writes one: headings, lists, code, links.
const char* const PARTS[] = {
    "Here is how the pieces fit together, step by step.\n\n",
    "1. Read the configuration file and check every value against its range.\n",
    "2. Open the models folder and list the files that end in .gguf.\n",
    "3. For each file, read the header: the architecture, the layers, the experts.\n\n",
    "- a list item with a link to https://example.org/docs/reading-headers and more text\n",
    "- another item that explains [the format](https://github.com/ggml-org/ggml/blob/master/docs/gguf.md) briefly\n\n",
    "```cpp\nfor (const auto& entry : std::filesystem::directory_iterator(folder)) {\n",
    "  if (entry.path().extension() == \".gguf\") models.push_back(read_header(entry.path()));\n}\n```\n\n",
    "The loop above skips anything that is not a model file; a very_long_identifier_that_goes_on_and_on_without_a_break "
    "shows how long words wrap.\n\n",
};

// Token-sized pieces: a word with its leading space, long words in chunks.
std::vector<QString> pieces_of(int count) {
  std::vector<QString> out;
  QString text;
  while (out.size() < static_cast<size_t>(count)) {
    for (const char* part : PARTS) {
      const QString s = QString::fromUtf8(part);
      qsizetype i = 0;
      while (i < s.size() && out.size() < static_cast<size_t>(count)) {
        qsizetype j = i + 1;
        while (j < s.size() && j - i < 6 && s[j] != u' ' && s[j] != u'\n') ++j;
        if (j < s.size() && s[j] == u'\n') ++j;
        out.push_back(s.mid(i, j - i));
        i = j;
      }
    }
  }
  return out;
}

struct Costs {
  double early_us = 0;  // median
  double late_us = 0;
  double early_mean_us = 0;
  double late_mean_us = 0;
};

// Microseconds per piece over the first and the last `window` pieces.
Costs measure(const std::vector<QString>& pieces, int window, const std::function<void(const QString&)>& show) {
  QString full;
  std::vector<double> each;
  each.reserve(pieces.size());
  QElapsedTimer clock;
  for (const QString& piece : pieces) {
    clock.start();
    full += piece;
    show(full);
    QCoreApplication::processEvents();
    each.push_back(static_cast<double>(clock.nsecsElapsed()) / 1000.0);
  }
  // Medians: the machine is shared, and a neighbour's burst should not pass
  // for the view's cost.
  auto median = [](std::vector<double> part) {
    std::nth_element(part.begin(), part.begin() + part.size() / 2, part.end());
    return part[part.size() / 2];
  };
  auto mean = [](auto from, auto to) {
    double sum = 0;
    for (auto it = from; it != to; ++it) sum += *it;
    return sum / static_cast<double>(to - from);
  };
  return {median({each.begin(), each.begin() + window}), median({each.end() - window, each.end()}),
          mean(each.begin(), each.begin() + window), mean(each.end() - window, each.end())};
}

void report(const char* what, const Costs& c) {
  std::printf("%s: median early %.1f us, late %.1f us, late/early %.2f; mean early %.1f us, late %.1f us, "
              "late/early %.2f\n",
              what, c.early_us, c.late_us, c.late_us / c.early_us, c.early_mean_us, c.late_mean_us,
              c.late_mean_us / c.early_mean_us);
}

}  // namespace

int main(int argc, char** argv) {
  int count = 4000;
  int window = 300;
  bool baseline = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--baseline")) baseline = true;
    if (i + 1 < argc && !std::strcmp(argv[i], "--pieces")) count = std::atoi(argv[i + 1]);
    if (i + 1 < argc && !std::strcmp(argv[i], "--window")) window = std::atoi(argv[i + 1]);
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const std::vector<QString> pieces = pieces_of(count);

  MessagesView view;
  view.resize(1000, 760);
  view.show();
  view.add_bubble(QStringLiteral("user"), QStringLiteral("How does the program find its models?"));
  MessageBubble* reply = view.add_bubble(QStringLiteral("assistant"));
  reply->set_typing();
  QCoreApplication::processEvents();
  const Costs ours = measure(pieces, window, [&](const QString& full) {
    reply->set_content(full);
    view.scroll_to_bottom();
  });

  std::printf("pieces %d, window %d\n", count, window);
  report("conversation view", ours);
  if (!baseline) return 0;

  QScrollArea area;
  auto* label = new QLabel;
  label->setWordWrap(true);
  label->setTextFormat(Qt::RichText);
  area.setWidget(label);
  area.setWidgetResizable(true);
  area.resize(1000, 760);
  area.show();
  const Costs whole = measure(pieces, window, [&](const QString& full) {
    label->setText(quorvel::window::render_inline(full));
  });
  report("whole re-render", whole);
  return 0;
}
