/*
 * Issues, stores and checks the API bearer token with libsodium: make_token draws random bytes and
 * encodes them, ApiToken::ensure returns the stored token or stores a new one under a mutex, and
 * check pulls the presented token from the headers and compares digests of both. sodium_init runs
 * once, from the first call that needs it.
 */
#include "service/api_v1/token.h"

#include <sodium.h>

#include <array>
#include <mutex>
#include <stdexcept>

#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/loose_json.h"
#include "platform/text.h"
#include "service/api_v1/error.h"

namespace quorvel::service::api_v1 {

namespace {

constexpr std::string_view TOKEN_PREFIX = "qvl-";
// 32 bytes encode to 43 unpadded Base64 characters, which with the 4-character prefix give 47.
constexpr std::size_t TOKEN_RANDOM_BYTES = 32;

void ensure_sodium() {
  // A function-local static runs sodium_init once even across threads; a failure is remembered and
  // thrown on every later call.
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium could not start");
}

std::string stored_token() {
  store::json v = store::get(std::string(store::settings::API_TOKEN.key));
  return v.is_string() ? std::string(platform::trim(v.get_ref<const std::string&>())) : std::string();
}

std::string store_new_token() {
  std::string token = make_token();
  store::set("api_token", token);
  return token;
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES>;

Digest digest_of(std::string_view text) {
  Digest d{};
  crypto_generichash(d.data(), d.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(), nullptr, 0);
  return d;
}

}  // namespace

std::string make_token() {
  ensure_sodium();
  std::array<unsigned char, TOKEN_RANDOM_BYTES> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  // The encoded length counts the terminating NUL, so the string is cut back to the text the
  // encoder wrote.
  std::string text(sodium_base64_ENCODED_LEN(TOKEN_RANDOM_BYTES, variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.resize(std::char_traits<char>::length(text.c_str()));
  // The raw random bytes are wiped once encoded.
  sodium_memzero(bytes.data(), bytes.size());
  return std::string(TOKEN_PREFIX) + text;
}

std::string ApiToken::ensure() {
  std::lock_guard lock(lock_);
  std::string token = stored_token();
  return token.empty() ? store_new_token() : token;
}

std::string ApiToken::rotate() {
  std::lock_guard lock(lock_);
  return store_new_token();
}

bool ApiToken::auth_required() const {
  // true is passed as the default, so a missing setting also means auth is required.
  const store::json v = store::get(std::string(store::settings::API_AUTH_REQUIRED.key), true);
  return v.is_null() || platform::truthy(v);
}

std::string presented_token(const std::string& authorization, const std::string& quorvel_key) {
  const std::string_view auth = platform::trim(authorization);
  constexpr std::string_view scheme = "bearer ";
  // The header is trimmed first, so a bare "Bearer" is too short for the scheme and, like any
  // other scheme, falls through to X-Quorvel-Key.
  if (auth.size() >= scheme.size() && platform::iequals(auth.substr(0, scheme.size()), scheme))
    return std::string(platform::trim(auth.substr(scheme.size())));
  return std::string(platform::trim(quorvel_key));
}

bool same_token(std::string_view presented, std::string_view expected) {
  ensure_sodium();
  // Comparing fixed-size digests takes the same time whatever the lengths
  // and wherever the texts first differ.
  Digest a = digest_of(presented), b = digest_of(expected);
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void ApiToken::check(const Request& request) {
  if (!auth_required()) return;
  std::string presented = presented_token(request.header("Authorization"), request.header("X-Quorvel-Key"));
  if (presented.empty())
    throw ApiError(401, "authentication_error",
                   "Missing API key. Send 'Authorization: Bearer <token>'. Your token is in the Quorvel config file "
                   "under 'api_token'.");
  // ensure() makes and stores a token when none is stored, so the comparison is never against a
  // missing one.
  if (!same_token(presented, ensure())) throw ApiError(401, "authentication_error", "Invalid API key.");
}

}  // namespace quorvel::service::api_v1
