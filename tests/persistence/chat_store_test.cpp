// Chat files: ids, saving, loading, renaming, per-chat settings, and changes
// of one chat from several threads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "chat_fixture.h"
#include "support/child_faults.h"

namespace quorvel::store {
namespace {

namespace fs = std::filesystem;

// Top-level keys in iteration order. The expected lists below are not alphabetical, so they rely
// on the json type keeping insertion order.
std::vector<std::string> keys_of(const json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// Every file under `dir`, relative to it.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  // Sorted so that comparisons do not depend on directory iteration order. Folders are listed too,
  // as in "data" and "data/chats".
  std::sort(out.begin(), out.end());
  return out;
}

// Each of 200 ids must be 32 lowercase hex digits with no hyphens. Index 12 is the version nibble,
// and index 16 carries the variant bits, which makes it 8, 9, a or b. The set size then shows that
// all 200 differ.
TEST(ChatIds, AreRandomVersion4UuidsAs32LowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = new_chat_id();
    ASSERT_EQ(id.size(), 32u) << id;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << "version nibble: " << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << "variant bits: " << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// The title is fixed at the first save, with "New chat" when none is given. A later save's title
// argument is ignored, and only rename_chat changes the title.
TEST_F(ChatStoreTest, TitleIsTakenOnceAndChangesOnlyByRename) {
  save_chat("c1", messages(2));
  EXPECT_EQ(load_chat("c1")->at("title"), "New chat");
  save_chat("c1", messages(4), "A later title");
  EXPECT_EQ(load_chat("c1")->at("title"), "New chat");

  save_chat("c2", messages(2), "First title");
  EXPECT_EQ(load_chat("c2")->at("title"), "First title");
  ASSERT_TRUE(rename_chat("c2", "Renamed"));
  save_chat("c2", messages(4), "First title");
  EXPECT_EQ(load_chat("c2")->at("title"), "Renamed");
}

// The scope, the fifth save argument, is also fixed at creation. A later save with another scope,
// or with none, keeps the first one, and an empty scope stores the default "quorvel".
TEST_F(ChatStoreTest, ScopeIsFixedAtTheFirstSave) {
  save_chat("c", messages(2), "t", "m.gguf");
  save_chat("c", messages(4), "t", "m.gguf", "ombry:helper");
  EXPECT_EQ(load_chat("c")->at("scope"), "quorvel");

  save_chat("r", messages(2), "t", "m.gguf", "ombry:helper");
  save_chat("r", messages(4));
  EXPECT_EQ(load_chat("r")->at("scope"), "ombry:helper");

  save_chat("e", messages(2), "t", "m.gguf", "");
  EXPECT_EQ(load_chat("e")->at("scope"), "quorvel") << "an empty scope means the default one";
}

// Pin, settings and position are set outside save_chat. The resave must carry them over, replace
// model and messages, and ignore the title it is given.
TEST_F(ChatStoreTest, ResaveKeepsCreatedPinPositionAndSettingsAndReplacesTheRest) {
  save_chat("c", messages(2), "Grüße, 世界", "old.gguf");
  json first = on_disk("c");
  ASSERT_TRUE(set_chat_pinned("c", true));
  ASSERT_TRUE(set_chat_gen("c", {{"top_k", 7}}));
  // The position is put in by editing the loaded chat and planting it back, since the test has no
  // other direct way to set it.
  json patched = load_chat("c").value();
  patched["position"] = 3;
  plant("c", patched);

  save_chat("c", messages(3), "ignored", "new.gguf");
  json chat = on_disk("c");
  // Key layout of the rewritten file: the fixed fields and messages come first, followed by
  // position and gen.
  EXPECT_EQ(keys_of(chat), (std::vector<std::string>{"id", "title", "model", "scope", "created", "updated", "pinned",
                                                      "messages", "position", "gen"}));
  EXPECT_EQ(chat["created"], first["created"]);
  // GE rather than GT because both saves can fall in the same clock tick. Timestamps are floating
  // seconds.
  EXPECT_GE(chat["updated"].get<double>(), first["updated"].get<double>());
  EXPECT_GT(chat["created"].get<double>(), 1.6e9) << "seconds since the epoch";
  EXPECT_EQ(chat["pinned"], true);
  EXPECT_EQ(chat["position"], 3);
  EXPECT_EQ(chat["gen"], json({{"top_k", 7}}));
  EXPECT_EQ(chat["model"], "new.gguf");
  EXPECT_EQ(chat["messages"], messages(3));

  // The raw text is read to check that UTF-8 is written unescaped and that the indentation is two
  // spaces.
  std::string text = test::read_text(file_of("c"));
  EXPECT_NE(text.find("Grüße, 世界"), std::string::npos) << "non-ASCII written as itself";
  EXPECT_NE(text.find("\n  \"id\": \"c\""), std::string::npos) << "two-space indentation";
}

// rename_chat stores the title untrimmed and changes neither updated nor the set of keys.
TEST_F(ChatStoreTest, RenameSetsTheTitleAsGivenAndLeavesUpdatedAlone) {
  save_chat("c", messages(2));
  json before = on_disk("c");
  ASSERT_TRUE(rename_chat("c", "  spaced  "));
  json after = on_disk("c");
  EXPECT_EQ(after["title"], "  spaced  ");
  EXPECT_EQ(after["updated"], before["updated"]);
  EXPECT_EQ(keys_of(after), keys_of(before));
}

// Raw file content for one chat that every call must treat as missing.
struct UnreadableCase {
  const char* name;
  std::string content;
  friend void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }
};

class UnreadableChat : public ChatStoreTest, public ::testing::WithParamInterface<UnreadableCase> {};

// An unreadable file counts as absent for reads and updates and is left out of listings, and a
// plain save writes over it. An unopenable file, in the next test, is treated the opposite way.
TEST_P(UnreadableChat, ReadsAsMissingAndIsReplacedByTheNextSave) {
  test::write_text(file_of("bad"), GetParam().content);
  EXPECT_FALSE(load_chat("bad"));
  EXPECT_FALSE(rename_chat("bad", "x"));
  EXPECT_FALSE(set_chat_pinned("bad", true));
  EXPECT_EQ(chat_gen("bad"), json::object());
  EXPECT_TRUE(list_chats(std::nullopt).empty());

  save_chat("bad", messages(2), "Fresh");
  EXPECT_EQ(load_chat("bad")->at("title"), "Fresh");
}

// Rows: a leading byte order mark, truncated JSON, an array instead of an object, invalid UTF-8,
// an empty file, and gen nested 100000 levels deep, which must be refused rather than parsed.
INSTANTIATE_TEST_SUITE_P(
    Files, UnreadableChat,
    ::testing::Values(UnreadableCase{"byte_order_mark", "\xEF\xBB\xBF{\"id\": \"bad\", \"title\": \"t\"}"},
                      UnreadableCase{"truncated", "{\"id\": \"bad\", \"tit"},
                      UnreadableCase{"array", "[{\"id\": \"bad\"}]"},
                      UnreadableCase{"invalid_utf8", "{\"id\": \"b\xFF\"}"}, UnreadableCase{"empty", ""},
                      UnreadableCase{"nested_too_deep", "{\"id\": \"bad\", \"gen\": " + std::string(100000, '[') +
                                                            std::string(100000, ']') + "}"}),
    [](const auto& info) { return std::string(info.param.name); });

// A chat file that is there but cannot be opened (here: no permission, in
// a child process without privileges) is not a missing chat: nothing may
// write a fresh chat over it or number the scope without it.
TEST_F(ChatStoreTest, AChatFileThatCannotBeOpenedIsLeftAlone) {
  // locked is a full chat in the saved key layout. a and b are bare entries, and b is updated
  // later, which is why the listing gives b before a.
  json locked = {{"id", "locked"},   {"title", "Kept title"}, {"model", "m.gguf"}, {"scope", "quorvel"},
                 {"created", 1.7e9}, {"updated", 1.7e9},      {"pinned", false},   {"messages", messages(6)},
                 {"position", 0},    {"gen", {{"top_k", 7}}}};
  plant("locked", locked);
  // Planted rather than saved: files the store writes are its own user's alone.
  for (const char* id : {"a", "b"})
    plant(id, {{"id", id}, {"scope", "quorvel"}, {"updated", id[0] == 'a' ? 1.7e9 : 1.8e9}, {"messages", messages(2)}});
  // The exact text is kept so the test can show afterwards that not a byte changed.
  const std::string before = test::read_text(file_of("locked"));
  // The folders are opened so the unprivileged child can reach the chats. The locked file then
  // loses every permission, so it is present but cannot be opened from the child.
  test::open_to_unprivileged(home_.path() / "data");
  test::open_to_unprivileged(CHATS_DIR());
  fs::permissions(file_of("locked"), fs::perms::none);

  // attempt records either the call's result or its exception text. A throwing call therefore does
  // not stop the ones after it, and the whole sequence is compared as one string.
  test::ChildRun run = test::run_in_child({.unprivileged = true}, [this] {
    std::string answer;
    auto attempt = [&](const char* what, const std::function<std::string()>& op) {
      try {
        answer += std::string(what) + ": " + op() + "\n";
      } catch (const std::exception& e) {
        answer += std::string(what) + " threw: " + e.what() + "\n";
      }
    };
    attempt("save", [&] {
      save_chat("locked", messages(2), "Fresh");
      return std::string("saved");
    });
    attempt("rename", [&] { return std::string(rename_chat("locked", "x") ? "renamed" : "missing"); });
    // Moving a fails because locked, in the same scope, cannot be read. The refusal writes nothing
    // to a or b, as checked below.
    attempt("move", [&] { return std::string(move_chat("a", 1) ? "moved" : "refused"); });
    // Three listings show that locked is skipped each time, while its notice is printed only once.
    for (int i = 0; i < 3; ++i) {
      attempt("list", [&] {
        std::string ids;
        for (const json& e : list_chats("quorvel")) ids += e["id"].get<std::string>() + " ";
        return ids;
      });
    }
    return answer;
  });

  // The same error text is thrown by save, rename and move and appears again in the single printed
  // notice.
  const std::string error = "locked.json could not be read (Permission denied)";
  EXPECT_EQ(run.answer, "save threw: " + error + "\nrename threw: " + error + "\nmove threw: " + error +
                            "\nlist: b a \nlist: b a \nlist: b a \n");
  EXPECT_EQ(run.output, "[Quorvel] Chat file " + error + "; it is left as it is and not listed.\n")
      << "said once, not at every listing";
  // Permissions are restored so the parent can read the file back and compare it.
  fs::permissions(file_of("locked"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(test::read_text(file_of("locked")), before);
  EXPECT_FALSE(on_disk("a").contains("position")) << "a refused move writes nothing";
  EXPECT_FALSE(on_disk("b").contains("position"));
}

// No call may create a file for an unknown id. Clearing settings with an empty object returns
// false here, although it succeeds on an existing chat.
TEST_F(ChatStoreTest, OperationsOnAMissingChatFailAndCreateNothing) {
  EXPECT_FALSE(load_chat("nope"));
  EXPECT_FALSE(rename_chat("nope", "t"));
  EXPECT_FALSE(set_chat_pinned("nope", true));
  EXPECT_FALSE(move_chat("nope", 1));
  EXPECT_FALSE(set_chat_gen("nope", {{"temperature", 1}}));
  EXPECT_FALSE(set_chat_gen("nope", json::object()));
  EXPECT_EQ(chat_gen("nope"), json::object());
  EXPECT_FALSE(delete_chat("nope"));
  EXPECT_TRUE(fs::is_empty(CHATS_DIR()));
}

// delete_chat returns true only when a file was actually removed, so a second delete returns
// false.
TEST_F(ChatStoreTest, DeleteRemovesTheFileOnce) {
  save_chat("c", messages(2));
  EXPECT_TRUE(delete_chat("c"));
  EXPECT_FALSE(fs::exists(file_of("c")));
  EXPECT_FALSE(delete_chat("c"));
}

// Settings are cleaned as in the settings table: "9" becomes 2.0, "Off" becomes "off", and colour
// is dropped. When cleaning leaves nothing, the gen key is removed from the file instead of being
// stored empty.
TEST_F(ChatStoreTest, PerChatSettingsAreStoredCleanAndClearedWhenNothingValidRemains) {
  save_chat("c", messages(2));
  ASSERT_TRUE(set_chat_gen("c", {{"reasoning", "Off"}, {"temperature", "9"}, {"colour", "red"}}));
  EXPECT_EQ(on_disk("c")["gen"].dump(), R"({"temperature":2.0,"reasoning":"off"})");
  EXPECT_EQ(chat_gen("c").dump(), R"({"temperature":2.0,"reasoning":"off"})");

  ASSERT_TRUE(set_chat_gen("c", {{"colour", "red"}}));
  EXPECT_FALSE(on_disk("c").contains("gen"));
  EXPECT_EQ(chat_gen("c"), json::object());
  EXPECT_TRUE(set_chat_gen("c", json::object())) << "clearing a chat that has no settings still succeeds";

  // A hand-edited file is cleaned on the way out, not trusted.
  json chat = on_disk("c");
  // On read, "abc" is dropped as not a number, and "PRECISE" is lowered.
  chat["gen"] = {{"top_k", "abc"}, {"top_p", 0.5}, {"preset", "PRECISE"}};
  plant("c", chat);
  EXPECT_EQ(chat_gen("c").dump(), R"({"top_p":0.5,"preset":"precise"})");
}

// Ids come from HTTP requests: whatever they hold, the file they name is a
// plain file directly inside chats/.
struct IdCase {
  const char* name;
  std::string id;
  std::string file;  // the expected file name without ".json"; empty: the id names no chat
  // broken_utf8 gives its own stored value because the invalid bytes come back from the file as
  // U+FFFD.
  std::string stored = id;  // the id as the file holds it (JSON text is UTF-8)
  friend void PrintTo(const IdCase& c, std::ostream* os) { *os << c.name; }
};

class ChatIdToFile : public ChatStoreTest, public ::testing::WithParamInterface<IdCase> {};

// For a rejected id, save throws invalid_argument and the other calls fail, and tree shows only
// the two folders, so nothing was written under home. For an accepted id exactly one file appears,
// named by the cleaned id, while every call keeps taking the id as given.
TEST_P(ChatIdToFile, NamesOnlyAFileInsideTheChatsFolder) {
  const IdCase& c = GetParam();
  if (c.file.empty()) {
    EXPECT_THROW(save_chat(c.id, messages(2)), std::invalid_argument);
    EXPECT_FALSE(load_chat(c.id));
    EXPECT_FALSE(rename_chat(c.id, "t"));
    EXPECT_FALSE(set_chat_pinned(c.id, true));
    EXPECT_FALSE(delete_chat(c.id));
    EXPECT_EQ(tree(home_.path()), (std::vector<std::string>{"data", "data/chats"}));
    return;
  }
  save_chat(c.id, messages(2), "t");
  EXPECT_EQ(tree(home_.path()), (std::vector<std::string>{"data", "data/chats", "data/chats/" + c.file + ".json"}));
  EXPECT_EQ(on_disk(c.file)["id"], c.stored) << "the id inside the file is kept as given";
  ASSERT_TRUE(load_chat(c.id));
  EXPECT_TRUE(rename_chat(c.id, "renamed"));
  EXPECT_EQ(list_chats(std::nullopt).at(0)["id"], c.stored);
  EXPECT_TRUE(delete_chat(c.id));
  EXPECT_TRUE(fs::is_empty(CHATS_DIR()));
}

// In these rows letters, digits, hyphen and underscore are kept, including non-ASCII ones, and
// other characters are dropped. For example, "../../etc/passwd" becomes "etcpasswd", and the
// fullwidth slash and dot go like the ASCII ones. A NUL, a line end, more than MAX_CHAT_ID_BYTES,
// or nothing left after cleaning rejects the id.
INSTANTIATE_TEST_SUITE_P(
    Ids, ChatIdToFile,
    ::testing::Values(IdCase{"new_style", "0123456789abcdef4123456789abcdef", "0123456789abcdef4123456789abcdef"},
                      IdCase{"hyphenated_uuid", "123e4567-e89b-42d3-a456-426614174000",
                             "123e4567-e89b-42d3-a456-426614174000"},
                      IdCase{"parent_folders", "../../etc/passwd", "etcpasswd"},
                      IdCase{"absolute_path", "/tmp/evil", "tmpevil"},
                      IdCase{"backslash_colon_dot", "a\\b:c.d", "abcd"},
                      IdCase{"nul_byte", std::string("ab\0cd", 5), ""},
                      IdCase{"line_end", "abc\n", ""},
                      IdCase{"longest", std::string(MAX_CHAT_ID_BYTES, 'a'), std::string(MAX_CHAT_ID_BYTES, 'a')},
                      IdCase{"too_long", std::string(MAX_CHAT_ID_BYTES + 1, 'a'), ""},
                      IdCase{"unicode_letters_and_digits", "Grüße-日本_\u0663", "Grüße-日本_\u0663"},
                      IdCase{"fullwidth_solidus_and_dot", "x\uFF0Fy\uFF0Ez", "xyz"},
                      IdCase{"broken_utf8", "a\xFF\xC0\xAF" "b", "ab", "a\uFFFD\uFFFD\uFFFDb"}, IdCase{"empty", "", ""},
                      IdCase{"dots_only", "..", ""}, IdCase{"separators_only", "/../\\", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The engine saves a chat after a turn while requests rename, pin or restyle
// the same chat; each of them reads the whole file and writes it back, so
// without one-at-a-time changes the later write silently drops the other.
TEST_F(ChatStoreTest, SimultaneousChangesOfOneChatAllSurvive) {
  save_chat("c", messages(1), "start");
  for (int round = 1; round <= 60; ++round) {
    std::latch go(4);
    std::vector<std::thread> threads;
    threads.emplace_back([&] { go.arrive_and_wait(); save_chat("c", messages(round + 1), "ignored", "m.gguf"); });
    threads.emplace_back([&] { go.arrive_and_wait(); rename_chat("c", "title " + std::to_string(round)); });
    threads.emplace_back([&] { go.arrive_and_wait(); set_chat_pinned("c", round % 2 == 1); });
    threads.emplace_back([&] { go.arrive_and_wait(); set_chat_gen("c", {{"top_k", round}}); });
    for (auto& t : threads) t.join();

    json chat = load_chat("c").value();
    ASSERT_EQ(chat["title"], "title " + std::to_string(round)) << "round " << round;
    ASSERT_EQ(chat["messages"].size(), static_cast<size_t>(round + 1)) << "round " << round;
    ASSERT_EQ(chat["pinned"], round % 2 == 1) << "round " << round;
    ASSERT_EQ(chat["gen"]["top_k"], round) << "round " << round;
  }
}

// A listing taken while busy is being rewritten must still count two chats. At no moment a reader
// looks may the file be absent or unreadable.
TEST_F(ChatStoreTest, ListingWhileAChatIsRewrittenAlwaysSeesEveryChat) {
  save_chat("steady", messages(2));
  save_chat("busy", messages(2));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    // Keeps rewriting busy with changing message counts until the listings finish.
    for (int i = 0; !stop; ++i) save_chat("busy", messages(2 + i % 5));
  });
  for (int i = 0; i < 300; ++i) {
    json list = list_chats(std::nullopt);
    ASSERT_EQ(list.size(), 2u) << "listing " << i;
  }
  stop = true;
  writer.join();
}

}  // namespace
}  // namespace quorvel::store
