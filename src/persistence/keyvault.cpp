#include "persistence/keyvault.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "platform/environment.h"

namespace quorvel::keyvault {

namespace fs = std::filesystem;

namespace {

using Key = std::vector<unsigned char>;

// The per-user key lives outside the data folder, so a copied or restored
// data folder carries wrapped keys that do not open elsewhere.
fs::path key_file() {
  const auto config_home = platform::get_env("XDG_CONFIG_HOME");
  const fs::path config = config_home && fs::path(*config_home).is_absolute() ? fs::path(*config_home)
                                                                                : platform::home_dir() / ".config";
  return config / "quorvel" / "vault.key";
}

std::optional<Key> read_key_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  Key key(crypto_secretbox_KEYBYTES);
  const ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(key.size())) return std::nullopt;
  return key;
}

// Every read of the settings unwraps the stored keys: the key is read from
// its file once per key folder and kept.
std::mutex cache_lock;
std::map<fs::path, Key> cached_keys;

std::optional<Key> read_key(const fs::path& path) {
  std::lock_guard lock(cache_lock);
  if (const auto it = cached_keys.find(path); it != cached_keys.end()) return it->second;
  std::optional<Key> key = read_key_file(path);
  if (key) cached_keys.emplace(path, *key);
  return key;
}

// The key, made on first use (readable by this user alone).
Key key_for_wrapping() {
  const fs::path path = key_file();
  if (auto key = read_key(path)) return *key;
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  ::chmod(path.parent_path().c_str(), 0700);
  Key key(crypto_secretbox_KEYBYTES);
  crypto_secretbox_keygen(key.data());
  // O_EXCL: two processes making the key at once agree on the first one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (auto existing = read_key(path)) return *existing;
    throw std::runtime_error("cannot create the key vault's key at " + path.string() + ": " +
                             std::error_code(errno, std::generic_category()).message());
  }
  const bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written) {
    fs::remove(path, ec);
    throw std::runtime_error("cannot write the key vault's key at " + path.string());
  }
  return key;
}

std::string to_base64(const std::vector<unsigned char>& bytes) {
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}

std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=') clean += c;
  std::vector<unsigned char> bytes(clean.size());
  size_t length = 0;
  if (sodium_base642bin(bytes.data(), bytes.size(), clean.data(), clean.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  bytes.resize(length);
  return bytes;
}

}  // namespace

bool available() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool is_protected(std::string_view value) { return value.substr(0, TAG.size()) == TAG; }

std::string protect(const std::string& plaintext) {
  if (plaintext.empty() || is_protected(plaintext) || !available()) return plaintext;
  const Key key = key_for_wrapping();
  // Nonce, then the sealed text with its authentication tag.
  std::vector<unsigned char> blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size());
  randombytes_buf(blob.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(blob.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(), blob.data(),
                        key.data());
  return std::string(TAG) + to_base64(blob);
}

std::string unprotect(const std::string& value) {
  if (value.empty() || !is_protected(value)) return value;
  // A wrapped value that cannot be unwrapped must never be used as a key.
  if (!available()) return {};
  const auto key = read_key(key_file());
  const auto blob = from_base64(std::string_view(value).substr(TAG.size()));
  if (!key || !blob || blob->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return {};
  std::string plain(blob->size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 blob->data() + crypto_secretbox_NONCEBYTES,
                                 blob->size() - crypto_secretbox_NONCEBYTES, blob->data(), key->data()) != 0)
    return {};
  // The bytes are what protect() sealed: text that came from the settings.
  return plain;
}

}  // namespace quorvel::keyvault
