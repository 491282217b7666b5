#include "engine/turn_sources.h"

namespace quorvel::engine {

namespace {

class NoTurnSources final : public TurnSources {
 public:
  MemoryLister saved_memory() override { return {}; }
  std::optional<Recall> find_recall(const std::string&) override { return std::nullopt; }
  bool web_search_available() override { return false; }
  std::optional<std::string> answer_with_search(const SearchTurn&) override { return std::nullopt; }
  std::shared_ptr<HostedModel> hosted_model() override { return nullptr; }
};

}  // namespace

std::shared_ptr<TurnSources> no_turn_sources() {
  static const std::shared_ptr<TurnSources> none = std::make_shared<NoTurnSources>();
  return none;
}

}  // namespace quorvel::engine
