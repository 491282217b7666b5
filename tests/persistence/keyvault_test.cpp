/*
 * Tests for the secret wrapper. protect turns a key into a prefixed text that never contains the
 * key and differs on every call, and unprotect turns it back. Values that cannot be unwrapped read
 * as an empty key, while plain text without the prefix passes through unchanged. The wrapping key
 * is kept in a file under XDG_CONFIG_HOME. The fixture points that variable into a temporary
 * folder, so pointing it somewhere else acts as another account.
 */
#include "persistence/keyvault.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "support/temp_dir.h"

namespace quorvel::keyvault {
namespace {

namespace fs = std::filesystem;

class KeyVault : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_env("XDG_CONFIG_HOME", (home_ / "config").string()); }
  void TearDown() override { platform::unset_env("XDG_CONFIG_HOME"); }
  fs::path key_file() const { return home_ / "config" / "quorvel" / "vault.key"; }
  test::TempDir home_;
};

TEST_F(KeyVault, WrapsAndUnwrapsOnThisAccount) {
  ASSERT_TRUE(available());
  for (const std::string& key : std::vector<std::string>{"sk-proj-abc123", "clé-ünïcødé-🔑", std::string(300, 'k')}) {
    const std::string wrapped = protect(key);
    EXPECT_TRUE(wrapped.starts_with("dpapi:v1:")) << wrapped;
    EXPECT_EQ(wrapped.find(key), std::string::npos);
    EXPECT_EQ(unprotect(wrapped), key);
    // Two wraps of the same key differ, so each wrap must bring in fresh randomness. A value that
    // already carries the prefix is returned unchanged.
    EXPECT_NE(protect(key), wrapped) << "every wrap differs";
    EXPECT_EQ(protect(wrapped), wrapped) << "already wrapped";
  }
  struct stat st{};
  ASSERT_EQ(::stat(key_file().c_str(), &st), 0) << "the key is kept outside the data folder";
  // The key file is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeyVault, WhatCannotBeUnwrappedReadsAsNoKey) {
  const std::string wrapped = protect("sk-secret");
  struct Case {
    const char* name;
    std::string value;
    std::string expected;
  };
  // A prefixed value that does not decode or does not verify reads as empty. Line breaks inside
  // the encoded part are ignored.
  const std::vector<Case> cases{
      {"empty", "", ""},
      {"plain text", "sk-plain", "sk-plain"},
      {"not base64", "dpapi:v1:%%%%", ""},
      {"too short", "dpapi:v1:AAAA", ""},
      {"tampered", wrapped.substr(0, wrapped.size() - 4) + "AAA=", ""},
      {"with line breaks", wrapped.substr(0, 20) + "\n" + wrapped.substr(20), "sk-secret"},
  };
  for (const Case& c : cases) EXPECT_EQ(unprotect(c.value), c.expected) << c.name;
  EXPECT_EQ(protect(""), "");

  // Another account or machine: another key.
  platform::set_env("XDG_CONFIG_HOME", (home_ / "elsewhere").string());
  EXPECT_EQ(unprotect(wrapped), "");
  EXPECT_EQ(unprotect(protect("sk-new")), "sk-new") << "a new key is made for new wraps";
}

}  // namespace
}  // namespace quorvel::keyvault
