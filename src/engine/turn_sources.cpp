/*
 * Supplies the default turn sources: the memory store's facts, recall of an earlier chat the
 * message names by title, and web search through the search loop with the live searcher, but no
 * hosted model. One shared instance is made on first use and handed to every caller.
 */
#include "engine/turn_sources.h"

#include "engine/recall.h"
#include "engine/search_loop.h"
#include "persistence/memory_store.h"
#include "platform/console.h"

namespace quorvel::engine {

namespace {

// The facts of the memory store. A file that cannot be read right now
// leaves this one turn without them rather than failing it.
std::vector<nlohmann::ordered_json> stored_facts(const std::string& scope) {
  try {
    const nlohmann::ordered_json entries = store::list_memory(scope);
    return {entries.begin(), entries.end()};
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] saved memory left out of this turn: ") + e.what());
    return {};
  }
}

class DefaultTurnSources final : public TurnSources {
 public:
  MemoryLister saved_memory() override { return stored_facts; }
  std::optional<Recall> find_recall(const std::string& message) override {
    const std::optional<std::string> target = extract_recall_target(message);
    if (!target) return std::nullopt;
    return build_recall_block(*target);
  }
  bool web_search_available() override { return true; }
  std::optional<std::string> answer_with_search(const SearchTurn& turn) override {
    return run_search_loop(turn, live_searcher());
  }
  std::shared_ptr<HostedModel> hosted_model() override { return nullptr; }
};

}  // namespace

std::shared_ptr<TurnSources> default_turn_sources() {
  // A function-local static is built once, even with several threads asking, and every caller
  // shares it.
  static const std::shared_ptr<TurnSources> sources = std::make_shared<DefaultTurnSources>();
  return sources;
}

}  // namespace quorvel::engine
