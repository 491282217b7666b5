/*
 * Keeps a role's messages in memory under the borrowed recursive role lock, and converts them to
 * and from the store's JSON array of role/content objects. A turn is bracketed by begin_turn(),
 * which adds the prompt and records the resulting size, and then keep_answer() or take_back(),
 * which rely on that record. The chat id has its own small mutex, so save(), undo_last(), load()
 * and reset() set it through set_chat_id() while holding the role lock.
 */
#include "engine/conversation.h"

#include <exception>
#include <utility>

#include "engine/chat_title.h"
#include "persistence/chat_store.h"
#include "platform/console.h"

namespace quorvel::engine {

using runtime::Message;

namespace {

Conversation::json to_json(const std::vector<Message>& messages) {
  Conversation::json out = Conversation::json::array();
  for (const Message& m : messages) out.push_back({{"role", m.role}, {"content", m.content}});
  return out;
}

// A missing or non-string field reads as an empty string, so {"role": 1} yields role "".
std::string text_field(const Conversation::json& entry, const char* key) {
  const auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Anything but an array loads as no messages; non-object entries are skipped rather than failing
// the load.
std::vector<Message> from_json(const Conversation::json& messages) {
  std::vector<Message> out;
  if (!messages.is_array()) return out;
  out.reserve(messages.size());
  for (const Conversation::json& m : messages) {
    if (m.is_object()) out.push_back(Message{text_field(m, "role"), text_field(m, "content")});
  }
  return out;
}

}  // namespace

Conversation::Conversation(std::string role, std::string scope, std::recursive_mutex& lock)
    : role_(std::move(role)), scope_(std::move(scope)), lock_(lock) {}

std::vector<Message> Conversation::messages() const {
  std::lock_guard role(lock_);
  return messages_;
}

std::size_t Conversation::size() const {
  std::lock_guard role(lock_);
  return messages_.size();
}

std::optional<std::string> Conversation::chat_id() const {
  std::lock_guard guard(id_lock_);
  return chat_id_;
}

void Conversation::set_chat_id(std::optional<std::string> id) {
  std::lock_guard guard(id_lock_);
  chat_id_ = std::move(id);
}

std::string Conversation::title() const {
  std::lock_guard role(lock_);
  return chat_title(messages_);
}

Conversation::Turn Conversation::begin_turn(const std::string& prompt, bool continue_last) {
  std::lock_guard role(lock_);
  Turn turn;
  // Continuing needs an answer to continue: with [user, assistant] and continue_last the turn
  // continues, with an empty conversation or one ending in a user message it does not.
  turn.continuing = continue_last && !messages_.empty() && messages_.back().role == "assistant";
  messages_.push_back(Message{"user", prompt});
  turn.size = messages_.size();
  return turn;
}

void Conversation::keep_answer(const Turn& turn, const std::string& answer) {
  std::lock_guard role(lock_);
  if (turn.continuing) {
    // This pops the turn's own prompt. If the message before it is no longer an answer, control
    // falls through and the answer is appended as a new message, with the prompt already gone.
    messages_.pop_back();
    if (!messages_.empty() && messages_.back().role == "assistant") {
      messages_.back().content += answer;
      return;
    }
  }
  messages_.push_back(Message{"assistant", answer});
}

void Conversation::take_back(const Turn& turn) {
  std::lock_guard role(lock_);
  // The size check removes the prompt only when nothing was added after it; since turn.size is at
  // least 1, back() is never called on an empty vector here.
  if (messages_.size() == turn.size && messages_.back().role == "user") messages_.pop_back();
}

void Conversation::save(const std::string& model) {
  std::lock_guard role(lock_);
  // Reading the id takes only id_lock_. The role lock is recursive, so undo_last() can call save()
  // while already holding it.
  std::optional<std::string> id = chat_id();
  if (!id) {
    id = store::new_chat_id();
    set_chat_id(id);
  }
  store::save_chat(*id, to_json(messages_), chat_title(messages_), model, scope_);
}

void Conversation::reset() {
  std::lock_guard role(lock_);
  messages_.clear();
  set_chat_id(std::nullopt);
  platform::print_line("[Quorvel] Conversation history reset (" + role_ + ").");
}

std::optional<std::string> Conversation::undo_last(const std::string& model) {
  std::lock_guard role(lock_);
  // The answer is popped before the user message is checked, so it stays removed even when none is
  // returned.
  if (!messages_.empty() && messages_.back().role == "assistant") messages_.pop_back();
  if (messages_.empty() || messages_.back().role != "user") return std::nullopt;
  std::string prompt = std::move(messages_.back().content);
  messages_.pop_back();

  // Nothing is saved when there is no chat yet or the undo emptied the conversation; the stored
  // chat then keeps the undone exchange.
  if (chat_id() && !messages_.empty()) {
    try {
      save(model);
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Quorvel] undo_last save failed: ") + e.what());
    }
  }
  return prompt;
}

std::optional<Conversation::json> Conversation::load(const std::string& chat_id) {
  std::lock_guard role(lock_);
  std::optional<json> chat = store::load_chat(chat_id);
  if (!chat) return std::nullopt;

  const auto messages = chat->find("messages");
  // A stored chat without a "messages" key loads as an empty conversation, but still becomes the
  // current chat.
  messages_ = messages != chat->end() ? from_json(*messages) : std::vector<Message>{};
  set_chat_id(chat_id);
  platform::print_line("[Quorvel] Loaded chat (" + role_ + "): " + chat_id + " (" + std::to_string(messages_.size()) +
                       " messages)");
  return chat;
}

}  // namespace quorvel::engine
