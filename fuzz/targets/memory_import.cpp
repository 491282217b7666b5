// The memory import over any pasted text: it never fails, and what it gives
// stays within its bounds: at most so many facts, none empty, none longer
// than so many characters.

#include "engine/memory_import.h"
#include "fuzz_input.h"
#include "platform/text.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // Small bounds as well as the real ones, so the cuts are reached.
  const std::size_t max_entries = 1 + in.byte() % 8;
  const std::size_t max_length = 1 + in.byte() % 64;
  const std::string_view text = in.rest();
  for (const auto& [entries, length] : {std::pair{engine::MAX_SUMMARY_FACTS, engine::MAX_SUMMARY_FACT_LENGTH},
                                        std::pair{max_entries, max_length}}) {
    const std::vector<std::string> facts = engine::parse_summary(text, entries, length);
    if (facts.size() > entries) std::abort();
    for (const std::string& fact : facts)
      if (fact.empty() || platform::utf8_prefix(fact, length).size() != fact.size()) std::abort();
  }
  return 0;
}
