#pragma once
// What the chat store keeps. Chats arrive from import files and from other
// programs sharing the data folder as well as from the engine, so each is
// checked before it is written: an id is a short name, messages are a flat
// list of texts, and a chat file has a size bound, so that a listing, which
// reads every chat, stays quick.

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quorvel::store {

// Longest chat id, in bytes. The ids the store makes have 32 characters.
inline constexpr std::size_t MAX_CHAT_ID_BYTES = 128;

// Largest chat file, in bytes.
inline constexpr std::size_t MAX_CHAT_FILE_BYTES = 64 * 1024 * 1024;

// A chat that would be written larger than MAX_CHAT_FILE_BYTES.
class ChatTooLarge : public std::runtime_error {
 public:
  ChatTooLarge();
};

// True for an id of 1 to MAX_CHAT_ID_BYTES bytes without control
// characters.
bool is_chat_id(std::string_view id);

// True for messages as a chat keeps them: a list of objects whose "role"
// and "content" are text and whose other members, if any, are single values
// (text, numbers, true, false, null), never lists or objects.
bool is_message_list(const nlohmann::ordered_json& messages);

// Throws ChatTooLarge when a chat file of `bytes` bytes is over the bound.
void check_chat_file_size(std::size_t bytes);

}  // namespace quorvel::store
