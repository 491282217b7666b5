#pragma once
// What the chat list has read from each chat file, kept while the file stays
// the same, so that listing or reordering a long list reads only the files
// that changed since the last time. A file counts as the same while its
// inode, size, modification time and change time all are: every write of
// the store puts a new file in place, and an edit by hand or by another
// program changes at least the change time. File times advance in steps
// (a clock tick, two seconds on some file systems), so two changes within
// one step can leave the same times: a file changed within the last
// SETTLE_TIME is therefore never remembered, only read again.
//
// Private to the chat store.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::store {

inline constexpr std::chrono::seconds SETTLE_TIME{3};

struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  long long modified_ns = 0;
  long long changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

// A plain file of a folder whose name ends ".json", with its stamp.
struct StampedFile {
  std::string name;
  FileStamp stamp;
};

// The folder's plain ".json" files, sorted by name (the folder's own order
// is arbitrary; a fixed one keeps ties in the list stable). Nothing when the
// folder does not exist; throws UnreadableFile when it cannot be read.
std::vector<StampedFile> stamped_json_files(const std::filesystem::path& folder);

// What the list takes from one chat file.
struct ChatSummary {
  bool is_chat = false;  // false: not JSON, a byte-order mark, or not an object
  std::string scope;
  nlohmann::ordered_json entry;  // the list entry
  int group = 1;                 // 0 pinned, 1 the others
  double place = 0;              // the position, else minus `updated`
};

// Summaries by file name, for the files of one folder (the chats folder of
// the moment). Safe to use from several threads.
class ChatListMemo {
 public:
  // A mark to take before reading a file whose summary will be remembered.
  unsigned long long mark() const;
  // The summary remembered for the file `name`, when it still has `stamp`.
  std::shared_ptr<const ChatSummary> find(const std::string& name, const FileStamp& stamp) const;
  // Remembers the summary of the file `name` read while it had `stamp`,
  // unless the file changed within SETTLE_TIME or the store has written or
  // removed a chat file since `mark`: the summary might then be of content
  // the stamp does not tell apart from the next.
  void remember(const std::string& name, const FileStamp& stamp, std::shared_ptr<const ChatSummary> summary,
                unsigned long long mark);
  // To be called after every write or removal of a chat file by the store.
  void forget(const std::string& name);
  // Forgets every file but those of `present`; everything when `folder` is
  // not the folder of the last call.
  void keep_only(const std::filesystem::path& folder, const std::vector<StampedFile>& present);

 private:
  struct Remembered {
    FileStamp stamp;
    std::shared_ptr<const ChatSummary> summary;
  };
  mutable std::mutex lock_;
  unsigned long long writes_ = 0;
  std::filesystem::path folder_;
  std::unordered_map<std::string, Remembered> files_;
};

// The one memo of this process.
ChatListMemo& chat_list_memo();

}  // namespace quorvel::store
