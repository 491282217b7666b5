#pragma once
// A fresh folder under the system's temporary folder, removed at the end.

#include <filesystem>
#include <string>

namespace quorvel::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_text(const std::filesystem::path& p);
// Writes `text` to a file, replacing it, with its folders; throws when it
// cannot, so a fixture never goes on without the file it meant to plant.
void write_text(const std::filesystem::path& p, const std::string& text);

}  // namespace quorvel::test
