/*
 * Checks the window's text helpers against tables of inputs and expected outputs. The helpers
 * cover colour parsing and contrast, reading a quantization tag and a family from a model file
 * name, ordering categories, and turning message text into escaped HTML with links, wrapped long
 * words and a split-off leading think block. Each case streams its input as the failure message,
 * so a failing row names itself.
 */
#include "window/text_helpers.h"

#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "window/palette.h"

namespace quorvel::window {
namespace {

// A zero-width space. render_inline inserts it inside long words so they can wrap.
const QString ZW = QString(QChar(0x200B));

TEST(HexToRgb, ReadsColourTextLeniently) {
  struct Case {
    const char* hex;
    std::array<int, 3> rgb;
  };
  // Worked values: "abc" doubles to aabbcc, giving 0xaa 0xbb 0xcc = 170, 187, 204. "#123456789"
  // keeps only 0x456789, giving 0x45 0x67 0x89 = 69, 103, 137. Anything unreadable gives white.
  const Case cases[] = {
      {"#4f8fff", {79, 143, 255}},
      {"abc", {170, 187, 204}},     // three digits double up
      {"##0a0a0b", {10, 10, 11}},   // every leading '#' goes
      {"", {255, 255, 255}},
      {"#zzzzzz", {255, 255, 255}},
      {"0x12", {255, 255, 255}},    // no number prefixes
      {"#123456789", {69, 103, 137}},  // only the low 24 bits count
  };
  for (const auto& c : cases) EXPECT_EQ(hex_to_rgb(c.hex), c.rgb) << c.hex;
}

// Every accent preset must get dark text. The pair #808080 and #7f7f7f sits just above and just
// below the 0.5 brightness threshold, as their trailing figures show.
TEST(AccentFg, DarkTextOnLightAccents) {
  for (const auto& preset : ACCENT_PRESETS)
    EXPECT_EQ(accent_fg_for(QString::fromUtf8(preset.colour.data())), "#0a0a0b") << preset.name.data();
  EXPECT_EQ(accent_fg_for("#808080"), "#0a0a0b");  // 0.502
  EXPECT_EQ(accent_fg_for("#7f7f7f"), "#ffffff");  // 0.498
  EXPECT_EQ(accent_fg_for("#1e1e22"), "#ffffff");
}

TEST(QuantOf, FindsTheLastWholeWordTag) {
  struct Case {
    const char* name;
    const char* quant;  // nullptr: none
  };
  // A tag must be bounded by '-', '.' or an end of the name. Lower-case tags come back
  // upper-cased, and Q9_0 is not a recognised tag.
  const Case cases[] = {
      {"Llama-3.2-3B-Instruct-Q4_K_M.gguf", "Q4_K_M"},
      {"tiny-model-q5_k_m.gguf", "Q5_K_M"},
      {"model_Q4_K_M.gguf", nullptr},         // '_' is no word boundary
      {"x-UD-Q4_K_XL.gguf", nullptr},
      {"a-Q4_K_S-b-Q6_K.gguf", "Q6_K"},       // the last tag wins
      {"Qwen3-8B-IQ4_XS.gguf", "IQ4_XS"},
      {"phi-2.Q8_0.gguf", "Q8_0"},
      {"gemma-Q5.gguf", "Q5"},
      {"m-bf16.gguf", "BF16"},
      {"m-F32.gguf", "F32"},
      {"m-Q9_0.gguf", nullptr},
      {"Q4_K_M", "Q4_K_M"},                   // bounded by the ends of the name
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto q = quant_of(c.name);
    if (c.quant) {
      ASSERT_TRUE(q.has_value()) << c.name;
      EXPECT_EQ(*q, c.quant) << c.name;
    } else {
      // The message dereferences q only when the expectation fails, which is exactly when q holds
      // a value.
      EXPECT_FALSE(q.has_value()) << c.name << " gave " << q->toStdString();
    }
  }
}

TEST(QuantCaution, OnlyLowQuantsOfSmallKnownSizes) {
  struct Case {
    const char* quant;
    double size_gb;
    bool caution;
  };
  // A caution needs both a low quant and a known small size. Q3_K_M warns at 7.5 but not at 12,
  // and a size of 0 gives no caution.
  const Case cases[] = {
      {"Q3_K_M", 7.5, true}, {"Q3_K_M", 12, false}, {"Q3_K_M", 0, false}, {"IQ2_XXS", 3, true},
      {"IQ4_XS", 3, false},  {"Q4_K_M", 3, false},  {"", 3, false},
  };
  for (const auto& c : cases) EXPECT_EQ(quant_caution(c.quant, c.size_gb).has_value(), c.caution) << c.quant;
  EXPECT_EQ(*quant_caution("Q2_K", 1), "Very low quant for this size — Q4_K_M is sharper");
}

TEST(CategoryOf, FolderFirstThenTheFirstFamilyFound) {
  struct Case {
    const char* name;
    const char* family;
  };
  // A folder prefix wins over the file name. Otherwise the family order decides, not the position
  // in the name: DeepSeek-R1-Distill-Qwen yields Qwen. "dolphin" holds "phi" and maps to Phi.
  const Case cases[] = {
      {"DeepSeek-R1-Distill-Qwen-7B.gguf", "Qwen"},
      {"dolphin.gguf", "Phi"},
      {"extra/llama-3.gguf", "extra"},
      {"Extra Stuff/a/b.gguf", "Extra Stuff"},
      {"llama-2-7b.gguf", "Llama2"},
      {"Llama2-chat.gguf", "Llama2"},
      {"Llama-3.2-3B.gguf", "Llama"},
      {"Mixtral-8x7B.gguf", "Mistral"},
      {"mistral-nemo.gguf", "Mistral"},
      {"h2o-danube3.gguf", "Danube"},
      {"deepseek-coder.gguf", "DeepSeek"},
      {"gemma-2b.gguf", "Gemma"},
      {"luvqwen.gguf", "Miscellaneous"},  // odd ones out come first
      {"tinystories.gguf", "Miscellaneous"},
  };
  for (const auto& c : cases) EXPECT_EQ(category_of(c.name), c.family) << c.name;
}

TEST(CatSortKey, KnownFamiliesThenFoldersThenMiscellaneous) {
  // Each entry must sort strictly before the next: known families in their own order, then folder
  // names alphabetically, with Miscellaneous last.
  const QStringList sorted{"Llama", "Qwen", "DeepSeek", "aaa", "extra", "zeta", "Miscellaneous"};
  for (qsizetype i = 0; i + 1 < sorted.size(); ++i)
    EXPECT_LT(cat_sort_key(sorted[i]), cat_sort_key(sorted[i + 1])) << sorted[i].toStdString();
}

TEST(Basename, AfterTheLastForwardSlash) {
  // Only '/' separates, so a backslash stays part of the name, and a trailing slash leaves an
  // empty name.
  EXPECT_EQ(basename("a/b/c.gguf"), "c.gguf");
  EXPECT_EQ(basename("c.gguf"), "c.gguf");
  EXPECT_EQ(basename("a\\c.gguf"), "a\\c.gguf");
  EXPECT_EQ(basename("a/"), "");
}

TEST(RenderInline, EscapesLinksBreaksAndWraps) {
  const QString word65 = QString(65, u'x');
  const QString url = "https://example.com/" + QString(40, u'p');
  struct Case {
    QString text;
    QString html;
  };
  // Words longer than 30 characters get a zero-width space after every 30, so 65 x's become
  // 30+30+5. For a link only the visible text is broken, and the href stays whole. A trailing
  // comma stays in the link, while ftp, surrounding parentheses and a link not starting a word are
  // not linked. The 29+&+29 run shows escaping without any break point.
  const Case cases[] = {
      {"a<b & c", "a&lt;b &amp; c"},
      {"say \"hi\"", "say \"hi\""},
      {"one\ntwo", "one<br>two"},
      {"[docs](https://x.org/a) and", "<a href=\"https://x.org/a\">docs</a> and"},
      {"[docs](ftp://x.org)", "[docs](ftp://x.org)"},
      {"see https://x.org/a, ok", "see <a href=\"https://x.org/a,\">https://x.org/a,</a> ok"},
      {"http://x.org", "<a href=\"http://x.org\">http://x.org</a>"},
      {"(https://x.org) end", "(<a href=\"https://x.org\">https://x.org</a>) end"},
      {"xhttps://x.org", "xhttps://x.org"},  // not at the start of a word
      {word65, QString(30, u'x') + ZW + QString(30, u'x') + ZW + QString(5, u'x')},
      // the target stays whole; the visible address wraps
      {url, "<a href=\"" + url + "\">" + url.left(30) + ZW + url.mid(30, 30) + ZW + url.mid(60) + "</a>"},
      {QString(29, u'a') + "&" + QString(29, u'b'), QString(29, u'a') + "&amp;" + QString(29, u'b')},
  };
  for (const auto& c : cases) EXPECT_EQ(render_inline(c.text), c.html) << c.text.toStdString();
}

TEST(RenderInline, CountsCharactersNotCodeUnits) {
  // 31 emoji take 62 UTF-16 units, yet the break comes after the 30th emoji. The limit therefore
  // counts characters and never splits a surrogate pair.
  const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");  // one character, two UTF-16 units
  QString word;
  for (int i = 0; i < 31; ++i) word += emoji;
  QString expected;
  for (int i = 0; i < 30; ++i) expected += emoji;
  EXPECT_EQ(render_inline(word), expected + ZW + emoji);
}

TEST(SplitThink, SeparatesALeadingThinkBlock) {
  struct Case {
    QString raw;
    std::optional<QString> reasoning;
    QString answer;
    bool open;
  };
  // Only a think block at the very start, after optional whitespace and in any letter case, is
  // split off. Its reasoning is trimmed and the answer loses its leading blank lines. open stays
  // true until a closing tag arrives. reasoning is nullopt without a leading block and an empty
  // string for an empty one.
  const Case cases[] = {
      {"<think>weighing it", QString("weighing it"), "", true},
      {"  <THINK>\n plan \n</Think>\n\nThe answer.\n", QString("plan"), "The answer.\n", false},
      {"Hello <think>x</think>", std::nullopt, "Hello <think>x</think>", false},
      {"<think></think>Hi", QString(""), "Hi", false},
      {"<think>a</think>b</think>c", QString("a"), "b</think>c", false},  // the first close ends it
      {"", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    const ThinkSplit s = split_think(c.raw);
    EXPECT_EQ(s.reasoning, c.reasoning) << c.raw.toStdString();
    EXPECT_EQ(s.answer, c.answer) << c.raw.toStdString();
    EXPECT_EQ(s.open, c.open) << c.raw.toStdString();
  }
}

TEST(PlainText, ReasoningOnlyWhenThereIsSome) {
  // Reasoning that is only whitespace is dropped. Unfinished reasoning still gets the blank-line
  // separator before an empty answer.
  EXPECT_EQ(plain_text("<think>why</think>so"), "why\n\nso");
  EXPECT_EQ(plain_text("<think> </think>so"), "so");
  EXPECT_EQ(plain_text("<think>still"), "still\n\n");
  EXPECT_EQ(plain_text("just this"), "just this");
}

}  // namespace
}  // namespace quorvel::window
