/*
 * Tests register_fonts_from with copies of one system font placed under two temporary roots. The
 * expected names show which files are registered: a font directly in a root, or anywhere under its
 * fonts, server/fonts or assets folders, each file once even when a root is listed twice.
 * Variable-font names ("VariableFont", "[wght]", "-vf"), a file that is not a font, other folders
 * and a missing root are left out.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>

#include <filesystem>

#include "support/temp_dir.h"
#include "window/window_main.h"

namespace quorvel::window {
namespace {

// A real font file of the system, to copy under other names.
QString system_font() {
  // Only these two paths are tried; if neither exists, the test is skipped.
  for (const char* p : {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
                        "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf"})
    if (QFileInfo::exists(p)) return p;
  return {};
}

TEST(RegisterFonts, EachStaticFontOnceFromTheKnownFolders) {
  const QString font = system_font();
  if (font.isEmpty()) GTEST_SKIP() << "no system font to copy";
  test::TempDir a, b;
  auto put = [&](const std::filesystem::path& p) {
    std::filesystem::create_directories(p.parent_path());
    ASSERT_TRUE(QFile::copy(font, QString::fromStdString(p.string())));
  };
  put(a / "Top.ttf");
  put(a / "fonts/deep/Nested.otf");
  put(a / "server/fonts/Served.ttf");
  put(a / "other/Ignored.ttf");                 // not a folder that is searched
  put(a / "fonts/Outfit-VariableFont_wght.ttf");  // variable fonts are left out
  put(a / "fonts/Syne[wght].ttf");
  put(a / "fonts/x-vf.ttf");
  test::write_text(a / "fonts/Broken.ttf", "not a font");
  put(b / "assets/Asset.ttf");

  const QString root_a = QString::fromStdString(a.path().string());
  const QString root_b = QString::fromStdString(b.path().string());
  // Root a is listed twice and b comes with a missing sub-folder; the four expected files must
  // still come back exactly once each.
  const QStringList got = register_fonts_from({root_a, root_a, root_b, root_b + "/missing"});
  QStringList names;
  for (const QString& f : got) names << QFileInfo(f).fileName();
  names.sort();
  EXPECT_EQ(names, (QStringList{"Asset.ttf", "Nested.otf", "Served.ttf", "Top.ttf"}));
}

}  // namespace
}  // namespace quorvel::window
