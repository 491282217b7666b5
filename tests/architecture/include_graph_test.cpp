// The include table of docs/DEVELOPING.md, held: every include line under
// src/ is checked against the table read from that file, so the written
// architecture and the code cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;

// Repository root from the QUORVEL_SOURCE_DIR macro; docs/DEVELOPING.md and src/ are resolved
// under it.
const fs::path SOURCE_DIR = QUORVEL_SOURCE_DIR;

// Headers that load shared libraries or start child processes.
const std::set<std::string> MACHINE_HEADERS = {"dlfcn.h", "spawn.h", "sys/wait.h"};

// An unopenable file yields an empty string, so a missing notes file gives an empty table.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

using Table = std::map<std::string, std::set<std::string>>;

// The rows between the include-table markers: folder → folders it may include.
Table read_table(const std::string& notes) {
  Table table;
  const auto begin = notes.find("<!-- include-table -->");
  const auto end = notes.find("<!-- /include-table -->");
  // Without both markers the table is empty, which TheTableIsReadable reports.
  if (begin == std::string::npos || end == std::string::npos) return table;
  std::istringstream rows(notes.substr(begin, end - begin));
  // Matches rows such as "| `engine` | `runtime`, `persistence` |": the first cell names the
  // folder, and every backticked lowercase name in the rest is allowed. Header and separator lines
  // do not match and are skipped.
  const std::regex row(R"(^\|\s*`([a-z_]+)`\s*\|(.*)\|\s*$)");
  const std::regex name("`([a-z_]+)`");
  for (std::string line; std::getline(rows, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    // The entry is created even when no names follow, so such a folder may include only itself.
    std::set<std::string>& allowed = table[m[1]];
    const std::string rest = m[2];
    for (auto it = std::sregex_iterator(rest.begin(), rest.end(), name); it != std::sregex_iterator(); ++it)
      allowed.insert((*it)[1]);
  }
  return table;
}

// One include line that breaks a rule, as "file:line: text (why)".
std::vector<std::string> violations(const fs::path& src, const Table& table) {
  std::vector<std::string> out;
  const std::regex include(R"(^\s*#\s*include\s*([<"])([^>"]+)[>"])");
  for (const auto& top : fs::directory_iterator(src)) {
    if (!top.is_directory()) continue;
    const std::string folder = top.path().filename().string();
    const auto row = table.find(folder);
    // A top-level folder with no row is itself a violation, and its files are not checked.
    if (row == table.end()) {
      out.push_back("src/" + folder + ": no row in the include table");
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp" && ext != ".in") continue;
      std::istringstream lines(read_file(entry.path()));
      int number = 0;
      for (std::string line; std::getline(lines, line);) {
        ++number;
        std::smatch m;
        if (!std::regex_search(line, m, include)) continue;
        const std::string target = m[2];
        const auto slash = target.find('/');
        std::string why;
        // Three cases. Angle-bracket includes are checked only against MACHINE_HEADERS outside
        // platform. Quoted includes without a slash count as llama.cpp headers and are allowed
        // only in runtime. Quoted includes with a slash must name the same folder or one in its
        // row; for example, "engine/x.h" is allowed from window only if window's row lists engine.
        if (m[1] == "<") {
          if (MACHINE_HEADERS.count(target) && folder != "platform") why = "machine access belongs in platform";
        } else if (slash == std::string::npos) {
          if (folder != "runtime") why = "llama.cpp headers belong in runtime";
        } else {
          const std::string to = target.substr(0, slash);
          if (to != folder && !row->second.count(to)) why = folder + " may not include " + to;
        }
        if (!why.empty())
          out.push_back(fs::relative(entry.path(), src.parent_path()).string() + ":" + std::to_string(number) + ": " +
                        line + " (" + why + ")");
      }
    }
  }
  return out;
}

TEST(IncludeGraph, TheTableIsReadable) {
  const Table table = read_table(read_file(SOURCE_DIR / "docs" / "DEVELOPING.md"));
  ASSERT_TRUE(table.count("platform")) << "no include table found in docs/DEVELOPING.md";
  EXPECT_TRUE(table.at("platform").empty());
  EXPECT_EQ(table.at("engine"), (std::set<std::string>{"runtime", "persistence", "platform"}));
}

TEST(IncludeGraph, EveryIncludeUnderSrcIsAllowedByTheTable) {
  const Table table = read_table(read_file(SOURCE_DIR / "docs" / "DEVELOPING.md"));
  std::string report;
  for (const std::string& v : violations(SOURCE_DIR / "src", table)) report += v + "\n";
  EXPECT_TRUE(report.empty()) << report;
}

}  // namespace
}  // namespace quorvel::test
