// memory.json as anything a hand edit or a damaged disk could leave, and an
// import of any JSON: reads give the entries that parse, a change over a
// file that does not parse sets it aside first, and nothing throws.

#include <optional>
#include <vector>

#include "fuzz_input.h"
#include "persistence/memory_store.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fs = std::filesystem;
  fuzz::load_stores();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  fuzz::write_file(store::MEMORY(), bytes);

  (void)store::list_memory(std::nullopt);
  (void)store::list_memory(std::string(store::DEFAULT_SCOPE));
  (void)store::list_memory(std::string(""));
  (void)store::update_memory("missing", "text");
  (void)store::delete_memory("missing");
  const store::json added = store::add_memory("A fact", "ombry:other");
  (void)store::update_memory(added.at("id").get<std::string>(), "Another fact");
  // The same bytes as the items of an import.
  const store::json items = store::json::parse(bytes, nullptr, false);
  if (!items.is_discarded()) (void)store::import_memory(items);
  (void)store::delete_memory(added.at("id").get<std::string>());

  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(store::APP_DIR()))
    if (entry.path().filename().string().starts_with("memory.corrupt-")) kept.push_back(entry.path());
  for (const fs::path& p : kept) fs::remove(p);
  return 0;
}
