#pragma once
// What the fuzz targets share: a fuzz input read as a few parts, and a
// scratch folder of the process's own for the targets that read files.
//
// Each target defines LLVMFuzzerTestOneInput over one parser of outside
// input. The same file is built two ways: with clang and libFuzzer for
// `make fuzz`, and with the regular compiler and replay_main.cpp, which runs
// the committed inputs through it as a test.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "persistence/store.h"

namespace quorvel::fuzz {

// The input taken apart front to back; every read past the end gives
// nothing, so any input is a valid one.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next byte, 0 when none is left.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }

  // The text up to the next line feed (which is consumed, not returned),
  // or all that is left.
  std::string_view line() {
    const std::size_t end = rest_.find('\n');
    const std::string_view out = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return out;
  }

  // Everything not yet read.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A folder made for this process on first use (under /dev/shm when there is
// one, so file targets do not wait on a disk), removed at exit. Its "data"
// and "config" folders are named as the data folder ($QUORVEL_HOME) and the
// key vault's folder ($XDG_CONFIG_HOME), so the stores never touch the
// user's own files.
inline const std::filesystem::path& scratch_folder() {
  static const std::filesystem::path folder = [] {
    namespace fs = std::filesystem;
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string name = (base / "quorvel-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) std::abort();
    const fs::path made(name);
    ::setenv("QUORVEL_HOME", (made / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (made / "config").c_str(), 1);
    static const fs::path removed_at_exit = made;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(removed_at_exit, ec);
    });
    return made;
  }();
  return folder;
}

// The stores loaded over the scratch folder's data folder.
inline void load_stores() {
  static const bool loaded = [] {
    scratch_folder();
    store::load();
    return true;
  }();
  (void)loaded;
}

// Replaces `path` with `bytes`.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace quorvel::fuzz
