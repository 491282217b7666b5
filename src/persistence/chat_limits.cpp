/*
 * Checks a chat against the store's limits on id length, message shape and file size, each as a
 * standalone function with no shared state.
 */
#include "persistence/chat_limits.h"

#include <string>

#include "platform/text.h"

namespace quorvel::store {

// The bound is shown in whole megabytes: 64 * 1024 * 1024 / (1024 * 1024) gives "larger than 64
// MB".
ChatTooLarge::ChatTooLarge()
    : std::runtime_error("the chat would be larger than " + std::to_string(MAX_CHAT_FILE_BYTES / (1024 * 1024)) +
                         " MB") {}

bool is_chat_id(std::string_view id) {
  return !id.empty() && id.size() <= MAX_CHAT_ID_BYTES && !platform::has_control_characters(id);
}

bool is_message_list(const nlohmann::ordered_json& messages) {
  if (!messages.is_array()) return false;
  for (const auto& m : messages) {
    if (!m.is_object()) return false;
    auto role = m.find("role");
    auto content = m.find("content");
    if (role == m.end() || !role->is_string() || content == m.end() || !content->is_string()) return false;
    // is_structured is true for arrays and objects, so one nested member rejects the whole list;
    // an empty list passes.
    for (const auto& member : m)
      if (member.is_structured()) return false;
  }
  return true;
}

void check_chat_file_size(std::size_t bytes) {
  if (bytes > MAX_CHAT_FILE_BYTES) throw ChatTooLarge();
}

}  // namespace quorvel::store
