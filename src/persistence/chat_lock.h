#pragma once
// Serialises the read-change-write of one chat file across the threads of
// the engine service: a save after a turn and a rename, pin, move or
// settings change from another request would otherwise each read the old
// file and the later write would drop the earlier change.

#include <string>

namespace quorvel::store {

// Holds the lock of one chat file for its lifetime. Locks of different
// files never wait for each other. Not re-entrant: a thread must not take
// the same file's lock twice.
class ChatLock {
 public:
  // Blocks until no other ChatLock holds `file_key` (the chat's file name).
  explicit ChatLock(const std::string& file_key);
  ~ChatLock();
  ChatLock(const ChatLock&) = delete;
  ChatLock& operator=(const ChatLock&) = delete;

  struct Entry;  // the lock table's record of one file; defined privately

 private:
  std::string key_;
  Entry* entry_;
};

}  // namespace quorvel::store
