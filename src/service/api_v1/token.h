#pragma once
// The public API's bearer token: made at start-up, kept in the
// configuration as plain text (so the user can copy it into other
// programs), and checked on every protected request in constant time.

#include <mutex>
#include <string>
#include <string_view>

#include "service/http_frame.h"

namespace quorvel::service::api_v1 {

// A fresh token: "qvl-" and the unpadded URL-safe Base64 of 32 random bytes
// from the system's cryptographic source; 47 characters.
std::string make_token();

// The token a request presents: the Authorization header's text after a
// "Bearer " scheme word (any letter case), else the X-Quorvel-Key header;
// trimmed either way, "" when there is none.
std::string presented_token(const std::string& authorization, const std::string& quorvel_key);

// Whether two tokens are equal. The time taken does not depend on where
// they first differ, nor on their contents.
bool same_token(std::string_view presented, std::string_view expected);

// The token in the configuration, and the check of it. One object serves
// the whole service, so that its callers agree on one token.
class ApiToken {
 public:
  // The stored `api_token`, trimmed; when none is stored (missing, blank or
  // not text) a new one is made, stored and returned. Two first callers at
  // once get the same token.
  std::string ensure();

  // Makes and stores a new token and returns it; the old one stops working
  // at once.
  std::string rotate();

  // The `api_auth_required` setting: true unless it is stored as a false
  // value (a stored null counts as true).
  bool auth_required() const;

  // Passes when the check is switched off or the request presents the
  // stored token; otherwise throws ApiError 401 "authentication_error"
  // (missing key, or invalid key).
  void check(const Request& request);

 private:
  // Keeps two first requests from each storing a different new token.
  std::mutex lock_;
};

}  // namespace quorvel::service::api_v1
