// config.json as anything a hand edit or a damaged disk could leave: every
// read gives the defaults merged with what parses, a file that does not
// parse is set aside before a write, and nothing throws for a readable file.

#include <vector>

#include "fuzz_input.h"
#include "persistence/settings.h"
#include "persistence/store.h"

using namespace quorvel;
namespace settings = quorvel::store::settings;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  fuzz::load_stores();
  fuzz::write_file(store::CONFIG(), std::string_view(reinterpret_cast<const char*>(data), size));

  (void)store::all_config();
  (void)store::read(settings::CONTEXT_SIZE);
  (void)store::read(settings::TEMPERATURE);
  (void)store::read(settings::CLOUD_ENABLED);
  (void)store::read(settings::SYSTEM_PROMPT);
  (void)store::read(settings::GPU_LAYERS);
  (void)store::get(std::string(settings::CLOUD_KEYS.key));
  (void)store::get_int(std::string(settings::N_CPU_MOE.key), -1);
  (void)store::migrate_secrets();
  store::set(settings::WELCOMED, true);
  if (!store::read(settings::WELCOMED)) std::abort();

  // Files set aside pile up otherwise.
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(store::APP_DIR()))
    if (entry.path().filename().string().starts_with("config.corrupt-")) kept.push_back(entry.path());
  for (const fs::path& p : kept) fs::remove(p);
  return 0;
}
