#include "engine/models_dir.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/text.h"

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

// The place of `name` in `dir`, "." and ".." steps settled; none when it
// lies outside. A relative name without ".." steps cannot leave the folder
// except through a symbolic link the user put there, which is theirs to
// make. With ".." steps the folders on the way decide, because "link/.." is
// the parent of the link's target, not the folder; the file itself is not
// followed, so a linked model keeps the name the listing gives it.
std::optional<fs::path> place_in(const fs::path& dir, const fs::path& name) {
  if (name.empty() || name.has_root_path()) return std::nullopt;
  if (std::none_of(name.begin(), name.end(), [](const fs::path& part) { return part == ".."; }))
    return name.lexically_normal();
  std::error_code ec;
  const fs::path base = fs::weakly_canonical(dir, ec);
  if (ec) return std::nullopt;
  const fs::path joined = dir / name;
  const fs::path last = joined.filename();
  fs::path target = last == ".." || last == "." || last.empty()
                        ? fs::weakly_canonical(joined, ec)
                        : fs::weakly_canonical(joined.parent_path(), ec) / last;
  if (ec) return std::nullopt;
  const fs::path rel = target.lexically_relative(base);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return rel;
}

}  // namespace

fs::path DEFAULT_MODELS_DIR() { return *default_slot().load(); }

fs::path MODELS_DIR() { return *current_slot().load(); }

void set_models_dir(fs::path dir) { current_slot().store(std::make_shared<const fs::path>(std::move(dir))); }

void init_models_dir(fs::path default_dir) {
  default_slot().store(std::make_shared<const fs::path>(default_dir));
  const std::string configured = store::read(store::settings::MODELS_DIR);
  if (!configured.empty()) {
    set_models_dir(fs::path(configured));
  } else {
    set_models_dir(std::move(default_dir));
  }
}

bool is_model_name(std::string_view name) {
  return !name.empty() && name.size() <= MAX_MODEL_NAME_BYTES && !platform::has_control_characters(name);
}

std::optional<fs::path> find_model_file(const fs::path& dir, std::string_view name) {
  if (!is_model_name(name)) return std::nullopt;
  try {
    for (const std::string& candidate : {std::string(name), std::string(name) + ".gguf"}) {
      const std::optional<fs::path> rel = place_in(dir, fs::path(candidate));
      if (!rel) continue;
      std::error_code ec;
      if (fs::is_regular_file(dir / *rel, ec)) return dir / *rel;
    }
  } catch (...) {
  }
  return std::nullopt;
}

std::optional<fs::path> find_model_file(std::string_view name) { return find_model_file(MODELS_DIR(), name); }

}  // namespace quorvel::engine
