#pragma once
// The conversation a role holds with the window: its messages, oldest
// first, and the saved chat they belong to.
//
// The messages change only through the operations below, each of which
// holds the role lock it was given for its whole length, so a change never
// interleaves with a turn or another change of the same role. What is read
// comes back as a copy. The chat id alone can be read without waiting
// behind a turn, for listings and for deleting a chat.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/generate_request.h"

namespace quorvel::engine {

class Conversation {
 public:
  using json = nlohmann::ordered_json;

  // An empty conversation of `role`, saved under `scope`; `lock` is the
  // role lock, which must outlive it.
  Conversation(std::string role, std::string scope, std::recursive_mutex& lock);
  Conversation(const Conversation&) = delete;
  Conversation& operator=(const Conversation&) = delete;

  // The messages, oldest first.
  std::vector<runtime::Message> messages() const;
  std::size_t size() const;

  // The saved chat the messages belong to; none for a fresh conversation.
  std::optional<std::string> chat_id() const;

  // The title the conversation is saved under (chat_title.h).
  std::string title() const;

  // One interactive turn, between begin_turn() and keep_answer() or
  // take_back(), all under the role lock.
  struct Turn {
    bool continuing = false;  // the answer is glued onto the previous one
    std::size_t size = 0;     // messages once the turn's own was added
  };
  // Adds the user's `prompt`. With `continue_last`, when the conversation
  // ends with an answer, the turn continues that answer.
  Turn begin_turn(const std::string& prompt, bool continue_last);
  // Keeps `answer`: after the turn's message, or, when continuing, glued
  // onto the previous answer with the turn's own message taken out again.
  void keep_answer(const Turn& turn, const std::string& answer);
  // Takes the turn's message back out when it is still the last one, so a
  // failed turn leaves the conversation as it was.
  void take_back(const Turn& turn);

  // Saves the whole conversation with its title, `model` and the scope as
  // its chat, which is made (with a new id) when there is none. Throws what
  // the chat store throws.
  void save(const std::string& model);

  // Forgets the messages and the chat: the next turn starts a new chat.
  void reset();

  // Takes back the last exchange: the last answer (if the conversation ends
  // with one) and the user message before it, whose text is returned. None
  // when there is no such user message; an answer removed on the way stays
  // removed then, and nothing is saved. Otherwise what is left, if
  // anything, is saved to the current chat (when there is one) with
  // `model`; a failing save is reported on the console.
  std::optional<std::string> undo_last(const std::string& model);

  // Makes the stored chat `chat_id` the conversation and returns it as
  // stored; none (nothing changed) when there is no such chat. Entries of
  // its messages that are not objects are left out.
  std::optional<json> load(const std::string& chat_id);

 private:
  void set_chat_id(std::optional<std::string> id);

  const std::string role_;
  const std::string scope_;
  std::recursive_mutex& lock_;
  std::vector<runtime::Message> messages_;  // guarded by lock_

  mutable std::mutex id_lock_;  // short-lived: guards chat_id_ only
  std::optional<std::string> chat_id_;
};

}  // namespace quorvel::engine
