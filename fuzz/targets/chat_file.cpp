// A chat file as anything a hand edit, another version or a damaged disk
// could leave beside a well-formed chat: the list, each read and each
// change either uses it or takes it for a missing chat, and never fails.

#include <optional>

#include "fuzz_input.h"
#include "persistence/chat_store.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::load_stores();
  static const bool neighbour_saved = [] {
    store::save_chat("neighbour", store::json::array({{{"role", "user"}, {"content", "hello"}}}), "Neighbour");
    return true;
  }();
  (void)neighbour_saved;
  fuzz::write_file(store::CHATS_DIR() / "fuzzed.json", std::string_view(reinterpret_cast<const char*>(data), size));

  (void)store::list_chats(std::nullopt);
  (void)store::list_chats(std::string(store::DEFAULT_SCOPE));
  (void)store::load_chat("fuzzed");
  (void)store::chat_gen("fuzzed");
  (void)store::move_chat("fuzzed", 1);
  (void)store::move_chat("neighbour", -1);
  (void)store::set_chat_pinned("fuzzed", true);
  (void)store::rename_chat("fuzzed", "Renamed");
  (void)store::set_chat_gen("fuzzed", {{"temperature", 0.5}});
  try {
    store::save_chat("fuzzed", store::json::array({{{"role", "assistant"}, {"content", "hi"}}}));
  } catch (const store::ChatTooLarge&) {
    // The stored chat was already near the bound; refusing is the promise.
  }
  (void)store::list_chats(std::nullopt);
  return 0;
}
