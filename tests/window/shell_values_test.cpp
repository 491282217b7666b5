/*
 * Tests how stored values become window state. read_stored_settings takes a JSON config, clamps
 * the generation settings and context size into a WindowState, and returns the accent and the
 * on/off switches. chat_font_px_from reads a stored text size, and context_figure turns a token
 * count into short text.
 */
#include <gtest/gtest.h>

#include <QJsonObject>

#include "window/stored_settings.h"

namespace quorvel::window {
namespace {

// The numbers in each expected GenSettings line up with the compared fields: temperature,
// max_tokens, top_p, top_k, repeat_penalty. So top_k 300 ends at 200, and an empty {} means the
// defaults, such as max_tokens 512 and top_k 40.
TEST(StoredSettings, ClampedToWhatTheWindowsControlsAllow) {
  struct Case {
    const char* what;
    QJsonObject config;
    GenSettings gen;
    int context_size;
  };
  const Case cases[] = {
      {"nothing stored", {}, {}, 8192},
      {"top_k above the window's range", {{"top_k", 300}}, {0.7, 512, 0.9, 200, 1.1}, 8192},
      {"max_tokens 0 keeps the default", {{"max_tokens", 0}, {"context_size", 0}}, {}, 8192},
      {"every value out of range",
       {{"max_tokens", 10}, {"temperature", 5}, {"top_p", -1}, {"repeat_penalty", 0.1}, {"top_k", -3}},
       {2.0, 64, 0.0, 0, 0.5},
       8192},
      {"in range, numbers as text", {{"max_tokens", "2048"}, {"temperature", "0.2"}, {"context_size", 32768}},
       {0.2, 2048, 0.9, 40, 1.1}, 32768},
      {"not numbers", {{"temperature", true}, {"top_k", "many"}}, {}, 8192},
  };
  for (const auto& c : cases) {
    WindowState state;
    read_stored_settings(c.config, state);
    EXPECT_DOUBLE_EQ(state.gen.temperature, c.gen.temperature) << c.what;
    EXPECT_EQ(state.gen.max_tokens, c.gen.max_tokens) << c.what;
    EXPECT_DOUBLE_EQ(state.gen.top_p, c.gen.top_p) << c.what;
    EXPECT_EQ(state.gen.top_k, c.gen.top_k) << c.what;
    EXPECT_DOUBLE_EQ(state.gen.repeat_penalty, c.gen.repeat_penalty) << c.what;
    EXPECT_EQ(state.context_size, c.context_size) << c.what;
  }
}

TEST(StoredSettings, SwitchesAndAccent) {
  WindowState state;
  // An empty accent falls back to white, and cloud_enabled is written both into the returned
  // settings and into state.
  auto s = read_stored_settings({{"accent_color", ""}, {"cloud_enabled", true}, {"internet_enabled", true}}, state);
  EXPECT_EQ(s.accent, "#ffffff");
  EXPECT_TRUE(s.internet_enabled);
  EXPECT_TRUE(s.cloud_enabled);
  EXPECT_TRUE(state.cloud_enabled);
  // This config has no cloud_enabled key, so state's switch goes back to false instead of keeping
  // the value from the first read.
  s = read_stored_settings({{"accent_color", "#4f8fff"}}, state);
  EXPECT_EQ(s.accent, "#4f8fff");
  EXPECT_FALSE(state.cloud_enabled);
}

TEST(ChatFontPx, StoredValueReadSafely) {
  struct Case {
    QVariant stored;
    int px;
  };
  // The expected sizes span 12 to 22, with 15 for a missing, empty or non-numeric value. "30" and
  // 30 both become 22, "5" rises to 12, and surrounding spaces are ignored.
  const Case cases[] = {{QVariant(), 15}, {QVariant("abc"), 15}, {QVariant("30"), 22}, {QVariant(30), 22},
                        {QVariant("5"), 12},  {QVariant(" 17 "), 17}, {QVariant(""), 15}};
  for (const auto& c : cases) EXPECT_EQ(chat_font_px_from(c.stored), c.px) << c.stored.toString().toStdString();
}

TEST(ContextFigure, ThousandsAsK) {
  struct Case {
    int tokens;
    const char* shown;
  };
  // 1500 shows as 1k and 1536 as 2k, so the figure rounds to the nearest multiple of 1024, and
  // 2560 (exactly 2.5) shows 2k. Counts below 1024 are shown as they are, and zero shows a dash.
  const Case cases[] = {{32768, "32k"}, {1024, "1k"}, {1500, "1k"}, {1536, "2k"}, {2560, "2k"},
                        {1023, "1023"}, {1, "1"},     {0, "—"}};
  for (const auto& c : cases) EXPECT_EQ(context_figure(c.tokens), QString::fromUtf8(c.shown)) << c.tokens;
}

}  // namespace
}  // namespace quorvel::window
