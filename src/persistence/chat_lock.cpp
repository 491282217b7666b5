#include "persistence/chat_lock.h"

#include <mutex>
#include <unordered_map>

namespace quorvel::store {

struct ChatLock::Entry {
  std::mutex file;
  int holders = 0;  // locks held or waited for; the entry goes when it drops to 0
};

namespace {

// Entries exist only while someone uses them, so the table stays as small as
// the number of chats being changed right now. unordered_map never moves its
// elements, so an Entry pointer stays valid while holders is above 0.
struct Registry {
  std::mutex guard;
  std::unordered_map<std::string, ChatLock::Entry> entries;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

ChatLock::ChatLock(const std::string& file_key) : key_(file_key) {
  Registry& r = registry();
  {
    std::lock_guard g(r.guard);
    entry_ = &r.entries.try_emplace(key_).first->second;
    ++entry_->holders;
  }
  entry_->file.lock();
}

ChatLock::~ChatLock() {
  entry_->file.unlock();
  Registry& r = registry();
  std::lock_guard g(r.guard);
  if (--entry_->holders == 0) r.entries.erase(key_);
}

}  // namespace quorvel::store
