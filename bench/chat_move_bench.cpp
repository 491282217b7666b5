// chat_move_bench: moving one chat one place in a scope of many chats, as
// the window's sidebar does. Once a scope is numbered, a move changes the
// places of two chats; the rest of the scope is read (to know the order)
// but must not be rewritten, since every write of a chat file is flushed to
// the disk twice (the file, then its folder).
//
// The data folder is a fresh one under --dir (default: the system's
// temporary folder), so the flushes meet a real disk unless that folder
// lives in memory. Each chat holds a short conversation, as most do.
//
// usage: chat_move_bench [--chats N] [--moves N] [--dir FOLDER]
// Prints key=value lines: the first move (which numbers the whole scope),
// the median, fastest and slowest of the following moves, the median of one
// chat file's rewrite (a move that swaps two places costs at least two), and
// the median of a listing of the whole scope.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <unistd.h>

#include "persistence/chat_list_memo.h"
#include "persistence/chat_store.h"
#include "persistence/store.h"
#include "platform/environment.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using quorvel::store::json;

struct Options {
  int chats = 1000;
  int moves = 41;
  fs::path dir = fs::temp_directory_path();
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--chats") o.chats = std::max(3, std::atoi(argv[i + 1]));
    else if (flag == "--moves") o.moves = std::max(1, std::atoi(argv[i + 1]));
    else if (flag == "--dir") o.dir = argv[i + 1];
  }
  return o;
}

json conversation(int n) {
  json messages = json::array();
  for (int i = 0; i < 8; ++i)
    messages.push_back({{"role", i % 2 ? "assistant" : "user"},
                        {"content", "Message " + std::to_string(i) + " of chat " + std::to_string(n) +
                                        ": a few sentences of the kind people exchange with a model, long "
                                        "enough to make the file a realistic size on the disk."}});
  return messages;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::string pattern = (o.dir / "quorvel-chat-move-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    std::fprintf(stderr, "cannot make a folder under %s\n", o.dir.c_str());
    return 1;
  }
  const fs::path home = pattern;
  quorvel::platform::set_env("QUORVEL_HOME", home.string());
  quorvel::store::load();

  std::vector<std::string> ids;
  for (int n = 0; n < o.chats; ++n) {
    ids.push_back(quorvel::store::new_chat_id());
    quorvel::store::save_chat(ids.back(), conversation(n), "Chat " + std::to_string(n), "bench.gguf");
  }
  // A chat in the middle of the list, moved down and up in turn.
  const std::string moved = ids[ids.size() / 2];

  Clock::time_point start = Clock::now();
  const bool first_ok = quorvel::store::move_chat(moved, 1);
  const double first_ms = ms_since(start);

  // The first move wrote every file; the list trusts a file unchanged only
  // once it has been still for a moment (chat_list_memo.h).
  std::this_thread::sleep_for(quorvel::store::SETTLE_TIME + std::chrono::milliseconds(100));

  std::vector<double> times;
  bool all_ok = first_ok;
  for (int i = 0; i < o.moves; ++i) {
    start = Clock::now();
    all_ok = quorvel::store::move_chat(moved, i % 2 ? 1 : -1) && all_ok;
    times.push_back(ms_since(start));
  }
  std::sort(times.begin(), times.end());

  // One durable rewrite of one chat file, the floor under any move that
  // changes two places.
  std::vector<double> writes;
  for (int i = 0; i < o.moves; ++i) {
    start = Clock::now();
    quorvel::store::set_chat_pinned(ids.front(), false);
    writes.push_back(ms_since(start));
  }
  std::sort(writes.begin(), writes.end());

  std::vector<double> lists;
  std::size_t listed = 0;
  for (int i = 0; i < o.moves; ++i) {
    start = Clock::now();
    listed = quorvel::store::list_chats(std::string(quorvel::store::DEFAULT_SCOPE)).size();
    lists.push_back(ms_since(start));
  }
  std::sort(lists.begin(), lists.end());

  std::error_code ignored;
  fs::remove_all(home, ignored);

  std::printf("chats=%d\n", o.chats);
  std::printf("first_move_ms=%.2f\n", first_ms);
  std::printf("moves=%d\n", o.moves);
  std::printf("move_median_ms=%.2f\n", times[times.size() / 2]);
  std::printf("move_min_ms=%.2f\n", times.front());
  std::printf("move_max_ms=%.2f\n", times.back());
  std::printf("one_chat_write_median_ms=%.2f\n", writes[writes.size() / 2]);
  std::printf("list_median_ms=%.2f (%zu chats)\n", lists[lists.size() / 2], listed);
  if (!all_ok || listed != static_cast<std::size_t>(o.chats)) {
    std::printf("verdict=FAILED (a move was refused or a chat went missing)\n");
    return 1;
  }
  std::printf("verdict=ok\n");
  return 0;
}
