#pragma once
// A fresh data folder for each chat store test, and helpers to plant chat
// files by hand the way an older version, another program or an editor
// might have left them.

#include <gtest/gtest.h>

#include <string>

#include "persistence/chat_store.h"
#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::store {

class ChatStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_env("QUORVEL_HOME", (home_ / "data").string());
    load();
  }
  void TearDown() override { platform::unset_env("QUORVEL_HOME"); }

  std::filesystem::path file_of(const std::string& stem) { return CHATS_DIR() / (stem + ".json"); }
  void plant(const std::string& stem, const json& chat) { test::write_text(file_of(stem), chat.dump(2)); }
  json on_disk(const std::string& stem) { return json::parse(test::read_text(file_of(stem))); }

  // A conversation of n alternating messages.
  static json messages(int n) {
    json m = json::array();
    for (int i = 0; i < n; ++i)
      m.push_back({{"role", i % 2 ? "assistant" : "user"}, {"content", "message " + std::to_string(i)}});
    return m;
  }

  test::TempDir home_;
};

}  // namespace quorvel::store
