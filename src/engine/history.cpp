// The role's conversation outside a turn: starting afresh, taking back the
// last exchange, and continuing a saved chat.

#include <exception>

#include "engine/chat_title.h"
#include "engine/role_instance.h"
#include "persistence/chat_store.h"
#include "platform/console.h"

namespace quorvel::engine {

using runtime::Message;

namespace {

RoleInstance::json to_json(const std::vector<Message>& history) {
  RoleInstance::json messages = RoleInstance::json::array();
  for (const Message& m : history) messages.push_back({{"role", m.role}, {"content", m.content}});
  return messages;
}

std::string text_field(const RoleInstance::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A stored chat's messages as a history; entries that are not messages at
// all are left out.
std::vector<Message> from_json(const RoleInstance::json& messages) {
  std::vector<Message> history;
  if (!messages.is_array()) return history;
  history.reserve(messages.size());
  for (const RoleInstance::json& m : messages) {
    if (m.is_object()) history.push_back(Message{text_field(m, "role"), text_field(m, "content")});
  }
  return history;
}

}  // namespace

std::string RoleInstance::chat_title() const { return engine::chat_title(history); }

void RoleInstance::save_history(const std::string& chat_id) {
  store::save_chat(chat_id, to_json(history), chat_title(), loaded_model().value_or(""), scope_);
}

void RoleInstance::reset_history() {
  std::lock_guard role(lock_);
  history.clear();
  set_current_chat_id(std::nullopt);
  platform::print_line("[Quorvel] Conversation history reset (" + role_ + ").");
}

std::optional<std::string> RoleInstance::undo_last() {
  std::lock_guard role(lock_);
  if (!history.empty() && history.back().role == "assistant") history.pop_back();
  if (history.empty() || history.back().role != "user") return std::nullopt;
  std::string prompt = std::move(history.back().content);
  history.pop_back();

  if (const std::optional<std::string> chat = current_chat_id(); chat && !history.empty()) {
    try {
      save_history(*chat);
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Quorvel] undo_last save failed: ") + e.what());
    }
  }
  return prompt;
}

std::optional<RoleInstance::json> RoleInstance::load_chat(const std::string& chat_id) {
  std::lock_guard role(lock_);
  std::optional<json> chat = store::load_chat(chat_id);
  if (!chat) return std::nullopt;

  const auto messages = chat->find("messages");
  history = messages != chat->end() ? from_json(*messages) : std::vector<Message>{};
  set_current_chat_id(chat_id);
  if (backend_) {
    // The next prompt shares nothing with what the model last evaluated.
    try {
      backend_->clear_cache();
    } catch (...) {
    }
  }
  platform::print_line("[Quorvel] Loaded chat (" + role_ + "): " + chat_id + " (" + std::to_string(history.size()) +
                       " messages)");
  return chat;
}

}  // namespace quorvel::engine
