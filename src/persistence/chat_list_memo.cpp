/*
 * Lists a folder's plain .json files with their stamps and keeps, per file name, the summary read
 * under a stamp. A reader takes mark(), reads the file, then calls remember(). forget() bumps a
 * write counter, so a summary read across a store write is dropped. keep_only() prunes names
 * missing from a listing and empties the table when the folder changes. One mutex guards the
 * counter, the folder and the table.
 */
#include "persistence/chat_list_memo.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "platform/read_data_file.h"

namespace quorvel::store {

using platform::UnreadableFile;

namespace fs = std::filesystem;

namespace {

// Joins seconds and nanoseconds into one count: 2 s and 5 ns give 2000000005.
long long nanoseconds(const timespec& t) { return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec; }

}  // namespace

std::vector<StampedFile> stamped_json_files(const fs::path& folder) {
  std::vector<StampedFile> files;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    // A missing folder, or a path that is not a folder, lists as empty instead of failing.
    if (errno == ENOENT || errno == ENOTDIR) return files;
    throw UnreadableFile(folder, std::generic_category().message(errno));
  }
  for (;;) {
    // readdir returns null both at the end and on an error; clearing errno first lets the two be
    // told apart after the loop.
    errno = 0;
    dirent* d = ::readdir(dir);
    if (!d) break;
    std::string name = d->d_name;
    // More than the five characters of ".json" are needed, so a file named just ".json" is
    // skipped.
    if (name.size() <= 5 || !name.ends_with(".json")) continue;
    struct stat st {};
    // A file replaced or removed at this moment is simply not there.
    if (::fstatat(::dirfd(dir), d->d_name, &st, 0) != 0 || !S_ISREG(st.st_mode)) continue;
    files.push_back({std::move(name), FileStamp{st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim),
                                                nanoseconds(st.st_ctim)}});
  }
  // errno is saved before closedir, which may change it.
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw UnreadableFile(folder, std::generic_category().message(err));
  std::sort(files.begin(), files.end(), [](const StampedFile& a, const StampedFile& b) { return a.name < b.name; });
  return files;
}

unsigned long long ChatListMemo::mark() const {
  std::lock_guard lock(lock_);
  return writes_;
}

std::shared_ptr<const ChatSummary> ChatListMemo::find(const std::string& name, const FileStamp& stamp) const {
  std::lock_guard lock(lock_);
  auto it = files_.find(name);
  // No entry, or a stamp that differs in any field, sends the caller back to reading the file.
  if (it == files_.end() || !(it->second.stamp == stamp)) return nullptr;
  return it->second.summary;
}

void ChatListMemo::remember(const std::string& name, const FileStamp& stamp,
                            std::shared_ptr<const ChatSummary> summary, unsigned long long mark) {
  const long long now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  const long long settled_ns = now_ns - std::chrono::nanoseconds(SETTLE_TIME).count();
  // Example: with SETTLE_TIME at 3 s, a file modified 1 s ago is newer than now minus 3 s and is
  // not kept, so the next listing reads it again.
  if (std::max(stamp.modified_ns, stamp.changed_ns) > settled_ns) return;
  std::lock_guard lock(lock_);
  // A forget() between mark() and here has bumped writes_, so the summary may predate that write
  // and is dropped.
  if (writes_ != mark) return;
  files_.insert_or_assign(name, Remembered{stamp, std::move(summary)});
}

void ChatListMemo::forget(const std::string& name) {
  std::lock_guard lock(lock_);
  ++writes_;
  files_.erase(name);
}

void ChatListMemo::keep_only(const fs::path& folder, const std::vector<StampedFile>& present) {
  // The name set is built before the lock is taken; its views point into `present`, which outlives
  // this call.
  std::unordered_set<std::string_view> names;
  names.reserve(present.size());
  for (const StampedFile& f : present) names.insert(f.name);
  std::lock_guard lock(lock_);
  // Nothing remembered belongs to a new folder, so the table is emptied and `present` goes unused.
  if (folder != folder_) {
    files_.clear();
    folder_ = folder;
    return;
  }
  std::erase_if(files_, [&](const auto& entry) { return !names.contains(entry.first); });
}

ChatListMemo& chat_list_memo() {
  static ChatListMemo memo;
  return memo;
}

}  // namespace quorvel::store
