#include "engine/models_dir.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "persistence/store.h"

namespace quorvel::engine {

namespace fs = std::filesystem;

namespace {

using Slot = std::atomic<std::shared_ptr<const fs::path>>;

Slot& default_slot() {
  static Slot slot{std::make_shared<const fs::path>()};
  return slot;
}

Slot& current_slot() {
  static Slot slot{std::make_shared<const fs::path>()};
  return slot;
}

// A relative name without ".." steps cannot leave the folder except through
// a symbolic link the user put there, which is theirs to make. With ".."
// steps the real place decides, because "link/.." is the parent of the
// link's target, not the folder.
bool stays_inside(const fs::path& dir, const fs::path& name) {
  if (name.empty() || name.has_root_path()) return false;
  if (std::none_of(name.begin(), name.end(), [](const fs::path& part) { return part == ".."; })) return true;
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return false;
  const fs::path target = fs::weakly_canonical(dir / name, ec);
  if (ec) return false;
  const fs::path rel = target.lexically_relative(base);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

fs::path DEFAULT_MODELS_DIR() { return *default_slot().load(); }

fs::path MODELS_DIR() { return *current_slot().load(); }

void set_models_dir(fs::path dir) { current_slot().store(std::make_shared<const fs::path>(std::move(dir))); }

void init_models_dir(fs::path default_dir) {
  default_slot().store(std::make_shared<const fs::path>(default_dir));
  const store::json configured = store::get("models_dir", "");
  if (configured.is_string() && !configured.get<std::string>().empty()) {
    set_models_dir(fs::path(configured.get<std::string>()));
  } else {
    set_models_dir(std::move(default_dir));
  }
}

std::optional<fs::path> find_model_file(const fs::path& dir, std::string_view name) {
  try {
    for (const std::string& candidate : {std::string(name), std::string(name) + ".gguf"}) {
      const fs::path rel(candidate);
      if (!stays_inside(dir, rel)) continue;
      std::error_code ec;
      if (fs::is_regular_file(dir / rel, ec)) return dir / rel;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<fs::path> find_model_file(std::string_view name) { return find_model_file(MODELS_DIR(), name); }

}  // namespace quorvel::engine
