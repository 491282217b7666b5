// The role's conversation outside a turn: starting afresh, taking back the
// last exchange, and continuing a saved chat.

#include "engine/role_instance.h"

namespace quorvel::engine {

void RoleInstance::reset_history() { conversation_.reset(); }

std::optional<std::string> RoleInstance::undo_last() {
  std::lock_guard role(lock_);
  return conversation_.undo_last(loaded_model().value_or(""));
}

std::optional<RoleInstance::json> RoleInstance::load_chat(const std::string& chat_id) {
  std::lock_guard role(lock_);
  std::optional<json> chat = conversation_.load(chat_id);
  if (chat && backend_) {
    // The next prompt shares nothing with what the model last evaluated.
    try {
      backend_->clear_cache();
    } catch (...) {
    }
  }
  return chat;
}

}  // namespace quorvel::engine
