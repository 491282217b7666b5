/*
 * Tests per-user autostart entries written as .desktop files. An Entry carries the file path, the
 * executable and whether it can be registered. set_autostart returns the state in force
 * afterwards, and get_autostart reads it. repair_autostart rewrites an existing entry's Exec line
 * to the current executable and returns a message only when it changed something. wanted_command
 * builds the quoted, escaped command. Place gives each test its own temporary folder.
 */
#include "platform/autostart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quorvel::platform::autostart {
namespace {

namespace fs = std::filesystem;

struct Place {
  test::TempDir dir;
  Entry entry(const std::string& exe = "/opt/quorvel/bin/quorvel", bool available = true) const {
    return {dir / "autostart" / "QuorvelInference.desktop", exe, available};
  }
  std::string exec_line() const {
    const std::string text = test::read_text(dir / "autostart" / "QuorvelInference.desktop");
    const auto at = text.find("\nExec=");
    // Returns what follows "Exec=" up to the line end; the +6 skips "\nExec=". Returns "" when
    // there is no such line.
    return at == std::string::npos ? "" : text.substr(at + 6, text.find('\n', at + 6) - at - 6);
  }
};

TEST(Autostart, EachEditionOwnsItsEntry) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"cpu", "QuorvelInference"},           {"vulkan", "QuorvelInferenceVulkan"},
      {"cuda12", "QuorvelInferenceCUDA12"},  {"cuda13", "QuorvelInferenceCUDA13"},
      {"source", "QuorvelInference"},        {"", "QuorvelInference"},
  };
  // Unknown editions and an empty one fall back to the base name.
  for (const auto& [edition, name] : cases) EXPECT_EQ(entry_name(edition), name) << edition;
}

TEST(Autostart, SwitchingOnAndOffAnswersTheStateInForce) {
  Place p;
  EXPECT_FALSE(get_autostart(p.entry()));
  EXPECT_TRUE(set_autostart(p.entry(), true));
  EXPECT_TRUE(get_autostart(p.entry()));
  EXPECT_EQ(p.exec_line(), "\"/opt/quorvel/bin/quorvel\" --tray");
  EXPECT_FALSE(set_autostart(p.entry(), false));
  EXPECT_FALSE(get_autostart(p.entry()));
  EXPECT_FALSE(set_autostart(p.entry(), false)) << "a missing entry is fine";

  // A run from a build folder has nothing to register: nothing changes.
  EXPECT_FALSE(set_autostart(p.entry("/src/build/quorvel", false), true));
  // An unavailable executable leaves no entry file behind.
  EXPECT_FALSE(fs::exists(p.entry().file));

  // A failure answers the truth: here the entries' folder cannot be made.
  fs::remove_all(p.dir / "autostart");
  // A file where the folder should be makes creation fail, and false reports the real state.
  test::write_text(p.dir / "autostart", "a file in the way");
  EXPECT_FALSE(set_autostart(p.entry(), true));
}

TEST(Autostart, RepairPointsAnExistingEntryAtThisProgramAndNeverSwitchesItOn) {
  Place p;
  EXPECT_EQ(repair_autostart(p.entry()), "");
  EXPECT_FALSE(get_autostart(p.entry())) << "repair never switches autostart on";

  set_autostart(p.entry("/old/place/quorvel"), true);
  // The message quotes the stale command it replaced.
  EXPECT_EQ(repair_autostart(p.entry()), "Start-with-Windows was pointing at \"/old/place/quorvel\" --tray");
  EXPECT_EQ(p.exec_line(), "\"/opt/quorvel/bin/quorvel\" --tray");
  EXPECT_EQ(repair_autostart(p.entry()), "") << "the next start finds it right";

  // Paths are case-sensitive here: a different case is another program.
  set_autostart(p.entry("/opt/Quorvel/bin/quorvel"), true);
  EXPECT_NE(repair_autostart(p.entry()), "");

  EXPECT_EQ(repair_autostart(p.entry("/elsewhere/quorvel", false)), "") << "not available: nothing to repair";
}

// A path with the characters an entry's command line reserves still starts
// the right file, and round-trips through the file.
TEST(Autostart, ReservedCharactersInThePathAreEscaped) {
  Place p;
  const std::string odd = "/home/a b/$HOME/`x`/50%/back\\slash/\"q\"/quorvel";
  EXPECT_EQ(wanted_command(odd), "\"/home/a b/\\$HOME/\\`x\\`/50%%/back\\\\slash/\\\"q\\\"/quorvel\" --tray");
  set_autostart(p.entry(odd), true);
  // Writing to the file escapes each backslash once more, so \$ in the command appears as \\$ in
  // the Exec line.
  EXPECT_EQ(p.exec_line(), "\"/home/a b/\\\\$HOME/\\\\`x\\\\`/50%%/back\\\\\\\\slash/\\\\\"q\\\\\"/quorvel\" --tray");
  EXPECT_EQ(repair_autostart(p.entry(odd)), "") << "what was written reads back as the same command";
  Place fresh;
  // A path containing a line break is refused and nothing is written.
  EXPECT_FALSE(set_autostart(fresh.entry("/bad\npath"), true)) << "a line break cannot be started";
  EXPECT_FALSE(get_autostart(fresh.entry()));
}

}  // namespace
}  // namespace quorvel::platform::autostart
