// The chat list: its entries, scopes and order, and moving a chat within it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "chat_fixture.h"
#include "persistence/chat_list_memo.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

// A fixed reference time; the created and updated stamps of each planted chat are computed from
// it, so the ages below are exact.
constexpr double NOW = 1.75e9;

// Describes one chat to plant; an unset position means the chat was never moved.
struct Planted {
  std::string id;
  bool pinned = false;
  std::optional<int> position{};
  double age = 0;  // seconds before NOW of the last save
  std::string scope = "quorvel";
};

// Builds a complete chat file. The title repeats the id, created is the same for every chat, and
// the position key is written only when one is set.
json chat_file(const Planted& p) {
  json chat = {{"id", p.id},          {"title", p.id},           {"model", "m.gguf"},
               {"scope", p.scope},    {"created", NOW - 1e5},    {"updated", NOW - p.age},
               {"pinned", p.pinned},  {"messages", json::array()}};
  if (p.position) chat["position"] = *p.position;
  return chat;
}

// The ids of the list's entries, in list order.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> ids;
  for (const json& e : list) ids.push_back(e["id"]);
  return ids;
}

struct OrderCase {
  const char* name;
  std::vector<Planted> chats;
  std::vector<std::string> expected;
  // Lets gtest print a failing case by its name.
  friend void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }
};

// Each order case gets a fresh data folder through ChatStoreTest.
class ListOrder : public ChatStoreTest, public ::testing::WithParamInterface<OrderCase> {};

// Plants every chat of the case, then lists their scope.
TEST_P(ListOrder, PinnedFirstThenNeverMovedNewestFirstThenByPosition) {
  for (const Planted& p : GetParam().chats) plant(p.id, chat_file(p));
  EXPECT_EQ(ids_of(list_chats("quorvel")), GetParam().expected);
}

// In both_groups_mixed, the pinned group comes first, with p_new (never moved) ahead of p_moved.
// Next come the unpinned never-moved chats, newest first: u_new (5 s) before u_old (50 s). The
// moved ones follow by position 0, 1. Case names become the test names.
INSTANTIATE_TEST_SUITE_P(
    Cases, ListOrder,
    ::testing::Values(
        OrderCase{"pinned_with_position_5_before_unpinned_with_position_0",
                  {{.id = "u", .position = 0}, {.id = "p", .pinned = true, .position = 5, .age = 500}},
                  {"p", "u"}},
        OrderCase{"never_moved_before_moved_even_when_older",
                  {{.id = "moved", .position = 0, .age = 0}, {.id = "fresh", .age = 60}},
                  {"fresh", "moved"}},
        OrderCase{"never_moved_newest_first",
                  {{.id = "a_old", .age = 3600}, {.id = "b_new", .age = 10}, {.id = "c_mid", .age = 600}},
                  {"b_new", "c_mid", "a_old"}},
        OrderCase{"moved_by_ascending_position_whatever_their_age",
                  {{.id = "a", .position = 2}, {.id = "b", .position = 0, .age = 100}, {.id = "c", .position = 1}},
                  {"b", "c", "a"}},
        OrderCase{"both_groups_mixed",
                  {{.id = "u_moved1", .position = 1},
                   {.id = "u_moved0", .position = 0},
                   {.id = "u_new", .age = 5},
                   {.id = "u_old", .age = 50},
                   {.id = "p_moved", .pinned = true, .position = 0},
                   {.id = "p_new", .pinned = true, .age = 900}},
                  {"p_new", "p_moved", "u_new", "u_old", "u_moved0", "u_moved1"}},
        OrderCase{"equal_keys_in_file_name_order",
                  {{.id = "zeta", .age = 7}, {.id = "alpha", .age = 7}},
                  {"alpha", "zeta"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ChatStoreTest, ListEntriesCarryTheSummaryWithDefaultsForOlderFiles) {
  // An empty object stands for a file from before most fields existed.
  plant("sparse", json::object());
  json full = chat_file({.id = "full", .pinned = true, .position = 4, .scope = "quorvel"});
  full["messages"] = messages(3);
  // An out-of-range temperature and an unknown setting: the entry shows the temperature as 2.0 and
  // drops the other key.
  full["gen"] = {{"temperature", 9}, {"colour", "red"}};
  plant("full", full);

  // nullopt lists every scope; full comes first because it is pinned.
  json list = list_chats(std::nullopt);
  ASSERT_EQ(list.size(), 2u);
  // Comparing dumps rather than json values also checks number types: 2.0 and 2 compare equal as
  // json but dump differently.
  EXPECT_EQ(list[0].dump(),
            json({{"id", "full"}, {"title", "full"}, {"model", "m.gguf"}, {"scope", "quorvel"}, {"updated", NOW},
                  {"messages", 3}, {"pinned", true}, {"position", 4}, {"gen", {{"temperature", 2.0}}}})
                .dump());
  EXPECT_EQ(list[1].dump(),
            json({{"id", "sparse"}, {"title", "Untitled"}, {"model", ""}, {"scope", "quorvel"}, {"updated", 0},
                  {"messages", 0}, {"pinned", false}, {"position", nullptr}, {"gen", json::object()}})
                .dump());
}

// Files written by hand or by older versions hold the pin in other shapes.
TEST_F(ChatStoreTest, PinIsReadLooselyAsOnOrOff) {
  // Each pair is what the file holds and how it must read: strings count by emptiness, numbers by
  // zero, and an empty array or null counts as off.
  const std::vector<std::pair<json, bool>> cases = {
      {true, true}, {false, false}, {"", false}, {"yes", true}, {0, false}, {1, true}, {json::array(), false},
      {nullptr, false}};
  // Every case replants the same file c, so each listing sees only the current value.
  for (const auto& [stored, pinned] : cases) {
    json chat = chat_file({.id = "c"});
    chat["pinned"] = stored;
    plant("c", chat);
    EXPECT_EQ(list_chats("quorvel").at(0)["pinned"], pinned) << stored.dump();
  }
}

// Chats with no scope or an empty one list with the tagged chats, and files that are not chats are
// left out.
TEST_F(ChatStoreTest, ListKeepsToTheAskedScopeAndSkipsWhatIsNotAChat) {
  plant("tagged", chat_file({.id = "tagged"}));
  json untagged = chat_file({.id = "untagged"});
  untagged.erase("scope");
  plant("untagged", untagged);
  json empty_scope = chat_file({.id = "empty_scope"});
  empty_scope["scope"] = "";
  plant("empty_scope", empty_scope);
  plant("helper", chat_file({.id = "helper", .scope = "ombry:helper"}));
  plant("other", chat_file({.id = "other", .scope = "ombry:other"}));

  test::write_text(file_of("bom"), "\xEF\xBB\xBF" + chat_file({.id = "bom"}).dump());
  // Cut-off JSON, a top-level array, a temporary name, another extension and a folder named like a
  // chat file are left out of every listing below.
  test::write_text(file_of("broken"), "{\"id\":");
  test::write_text(file_of("list"), "[]");
  test::write_text(CHATS_DIR() / ".x.json.1234.tmp", chat_file({.id = "tmp"}).dump());
  test::write_text(CHATS_DIR() / "notes.txt", chat_file({.id = "txt"}).dump());
  fs::create_directory(CHATS_DIR() / "folder.json");

  // Sorted, because this test does not check order.
  auto sorted_ids = [](const json& list) {
    auto ids = ids_of(list);
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  EXPECT_EQ(sorted_ids(list_chats("quorvel")), (std::vector<std::string>{"empty_scope", "tagged", "untagged"}));
  EXPECT_EQ(ids_of(list_chats("ombry:helper")), (std::vector<std::string>{"helper"}));
  // A prefix of another scope matches nothing.
  EXPECT_TRUE(list_chats("ombry").empty()) << "scopes match exactly";
  EXPECT_EQ(sorted_ids(list_chats(std::nullopt)),
            (std::vector<std::string>{"empty_scope", "helper", "other", "tagged", "untagged"}));
}

// The list keeps what it read from files that have not changed for a while
// and reads only the others again; a change by hand or by another program,
// even one that keeps the file and its size, shows at the next listing.
TEST_F(ChatStoreTest, ListSeesEveryChangeToSettledFiles) {
  // a is newer than b and c, which share an age and so list in file name order.
  for (const char* id : {"a", "b", "c"}) plant(id, chat_file({.id = id, .age = id[0] == 'a' ? 10.0 : 20.0}));
  // Waiting past SETTLE_TIME settles all three files, so the list keeps what it read from them.
  std::this_thread::sleep_for(SETTLE_TIME + std::chrono::milliseconds(200));
  ASSERT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"a", "b", "c"}));

  json a = chat_file({.id = "a", .age = 10});
  a["title"] = "A";  // same length: written in place, the file keeps its size
  plant("a", a);
  json b = chat_file({.id = "b", .pinned = true, .age = 20});
  // b is replaced by a rename, the way an atomic write would replace it, and is now pinned.
  test::write_text(CHATS_DIR() / "b.tmp", b.dump(2));
  fs::rename(CHATS_DIR() / "b.tmp", file_of("b"));
  fs::remove(file_of("c"));
  plant("d", chat_file({.id = "d", .age = 5}));

  json list = list_chats("quorvel");
  // b comes first as pinned, then d (5 s) before a (10 s); c is gone.
  EXPECT_EQ(ids_of(list), (std::vector<std::string>{"b", "d", "a"}));
  EXPECT_EQ(list[2]["title"], "A");
  // Moving a up swaps it with d within the unpinned group; b's pin keeps it on top.
  ASSERT_TRUE(move_chat("a", -1));
  EXPECT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"b", "a", "d"}));
}

// A scope "quorvel" holding, in list order, a pinned chat and three others,
// beside a chat of another scope that no move may touch.
class MoveTest : public ChatStoreTest {
 protected:
  // p is pinned; a, b and c list newest first by ages of 10, 20 and 30 s, and none has a position
  // yet.
  void SetUp() override {
    ChatStoreTest::SetUp();
    plant("p", chat_file({.id = "p", .pinned = true}));
    plant("a", chat_file({.id = "a", .age = 10}));
    plant("b", chat_file({.id = "b", .age = 20}));
    plant("c", chat_file({.id = "c", .age = 30}));
    plant("o", chat_file({.id = "o", .scope = "ombry:helper"}));
    // The other scope's file contents, compared after every move.
    other_before_ = test::read_text(file_of("o"));
    ASSERT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"p", "a", "b", "c"}));
  }
  std::string other_before_;
};

struct MoveCase {
  const char* name;
  std::string id;
  // Any integer; the cases show that only its sign counts, with zero moving up.
  long long delta;
  std::vector<std::string> expected;  // the list after the move; empty: refused
  friend void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }
};

class MoveTable : public MoveTest, public ::testing::WithParamInterface<MoveCase> {};

TEST_P(MoveTable, MovesOnePlaceWithinItsGroupAndNumbersTheScope) {
  const MoveCase& c = GetParam();
  // move_chat reports whether it moved; a true result must go with a case that has an expected
  // list.
  bool moved = move_chat(c.id, c.delta);
  EXPECT_EQ(moved, !c.expected.empty());
  EXPECT_EQ(test::read_text(file_of("o")), other_before_) << "another scope is never rewritten";

  json list = list_chats("quorvel");
  if (!moved) {
    EXPECT_EQ(ids_of(list), (std::vector<std::string>{"p", "a", "b", "c"}));
    for (const json& e : list) EXPECT_TRUE(e["position"].is_null()) << "a refused move writes nothing";
    return;
  }
  EXPECT_EQ(ids_of(list), c.expected);
  // A successful move numbers the whole scope, the pinned chat included, 0 to 3 in list order.
  for (size_t i = 0; i < list.size(); ++i) EXPECT_EQ(list[i]["position"], i) << list[i]["id"];
}

// Refused: p is already first; c is already last; a cannot rise above the pinned p; p cannot leave
// the pinned group; zz does not exist. Delta 0 moves b up one, from p,a,b,c to p,b,a,c.
INSTANTIATE_TEST_SUITE_P(Cases, MoveTable,
                         ::testing::Values(MoveCase{"first_chat_up", "p", -1, {}},
                                           MoveCase{"last_unpinned_down", "c", 1, {}},
                                           MoveCase{"first_unpinned_up_under_a_pinned_chat", "a", -1, {}},
                                           MoveCase{"pinned_down_into_unpinned", "p", 1, {}},
                                           MoveCase{"missing_chat", "zz", 1, {}},
                                           MoveCase{"delta_0_moves_up", "b", 0, {"p", "b", "a", "c"}},
                                           MoveCase{"any_positive_delta_moves_one_down", "a", 5, {"p", "b", "a", "c"}},
                                           MoveCase{"any_negative_delta_moves_one_up", "c", -3, {"p", "a", "c", "b"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MoveTest, AChatCreatedAfterAMoveListsAtTheTopOfItsGroup) {
  // After this move the scope reads p,a,c,b, with positions 0 to 3.
  ASSERT_TRUE(move_chat("c", -1));
  // The new chat has no position, so it lists as never moved, at the top of the unpinned group.
  save_chat("new", messages(2));
  EXPECT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"p", "new", "a", "c", "b"}));
  // Moving it down swaps it with a, its lower neighbour.
  ASSERT_TRUE(move_chat("new", 1));
  EXPECT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"p", "a", "new", "c", "b"}));
}

// A move swaps two places; once the scope is numbered, no other chat's file
// is rewritten (every rewrite costs two flushes to the disk).
TEST_F(MoveTest, OnlyTheFilesWhosePlaceChangesAreWritten) {
  // Records each file's inode; a write puts a new file in place, so a changed inode means the file
  // was rewritten.
  auto identities = [this] {
    std::map<std::string, ino_t> ids;
    for (const char* id : {"p", "a", "b", "c", "o"}) {
      struct stat st {};
      ::stat(file_of(id).c_str(), &st);
      ids[id] = st.st_ino;  // a write puts a new file in place
    }
    return ids;
  };
  // The first move numbers the scope and rewrites its files, so only the second move is measured.
  ASSERT_TRUE(move_chat("c", -1));
  ASSERT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"p", "a", "c", "b"}));
  auto before = identities();

  ASSERT_TRUE(move_chat("a", 1));
  EXPECT_EQ(ids_of(list_chats("quorvel")), (std::vector<std::string>{"p", "c", "a", "b"}));
  auto after = identities();
  std::vector<std::string> written;
  for (const auto& [id, inode] : after)
    if (before[id] != inode) written.push_back(id);
  // Only the swapped pair was rewritten; p, b and the other scope's o kept their inodes.
  EXPECT_EQ(written, (std::vector<std::string>{"a", "c"}));
}

// Each move renumbers the whole scope from the order it saw; two moves at
// once must still leave every position used exactly once, in list order.
TEST_F(MoveTest, SimultaneousMovesKeepThePositionsAPermutation) {
  // Four more chats, older than c, list after it: p,a,b,c,x0,x1,x2,x3.
  for (int i = 0; i < 4; ++i) {
    std::string id = "x" + std::to_string(i);
    plant(id, chat_file({.id = id, .age = 40.0 + i}));
  }
  // A fixed seed makes the twenty rounds repeat the same moves on every run.
  std::mt19937 rng(7);
  // The two threads draw from disjoint sets, so they never move the same chat.
  const std::vector<std::string> left{"a", "b", "x0"}, right{"c", "x1", "x2", "x3"};
  for (int round = 0; round < 20; ++round) {
    std::string one = left[rng() % left.size()], two = right[rng() % right.size()];
    // Each move goes up or down by one; a move that would be refused does nothing.
    long long d1 = rng() % 2 ? 1 : -1, d2 = rng() % 2 ? 1 : -1;
    // Both threads wait at the latch, then start their moves together.
    std::latch go(2);
    std::thread t1([&] { go.arrive_and_wait(); move_chat(one, d1); });
    std::thread t2([&] { go.arrive_and_wait(); move_chat(two, d2); });
    t1.join();
    t2.join();

    json list = list_chats("quorvel");
    ASSERT_EQ(list.size(), 8u);
    // No move can carry a chat above the pinned p.
    ASSERT_EQ(list[0]["id"], "p");
    // Positions must run from 0 to 7 in list order after every round.
    for (size_t i = 0; i < list.size(); ++i)
      ASSERT_EQ(list[i]["position"], i) << "round " << round << ", " << list[i]["id"];
  }
}

}  // namespace
}  // namespace quorvel::store
