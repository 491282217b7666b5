#pragma once
// Every request the program sends outside the machine (cloud providers,
// search providers, the pages search results name) goes through here, so
// that the options they share are set in one place: certificates checked,
// only http and https (redirects too, at most 5), compressed replies
// accepted, no signals.
//
// A call may be limited to outside addresses: then each connection it
// opens, the first and every redirect's, is checked on the address it is
// actually about to connect to, after name resolution, and a loopback,
// private, link-local or unspecified address is refused. Such a call goes
// direct, never through a proxy, so the check sees the real address.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvel::engine::outgoing {

// The browser the program introduces itself as where a service expects one
// (DuckDuckGo's results page, the pages results name, cloud providers).
inline constexpr std::string_view BROWSER_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0 Safari/537.36";

// The server could not be reached, the call ran out of time, or the reply
// broke off. The text says which, without the request's headers.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How long a call may take.
enum class Wait {
  idle,   // the time-out bounds the connection and each silence in the reply
  whole,  // the time-out bounds the whole call
};

// Where a call may connect.
enum class Reach {
  anywhere,      // an address the user chose (a provider's service)
  outside_only,  // outside input (a page a search result names)
};

struct Call {
  std::string url;
  std::optional<std::string> body;  // POST with this body when set, GET otherwise
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::chrono::seconds timeout{30};
  Wait wait = Wait::whole;
  Reach reach = Reach::anywhere;
  // Loopback "address:port" pairs an outside-only call may reach all the
  // same ("127.0.0.1:8080", "[::1]:8080"); for tests. Other entries are
  // ignored.
  std::vector<std::string> loopback_allowed;
};

// What the reply's head said.
struct Head {
  long status = 0;
  std::string content_type;  // as sent; empty when absent
};

// Receives the head once, before any of the body (or at the end when there
// is none); false ends the call there.
using OnHead = std::function<bool(const Head& head)>;
// Receives the body of a successful reply (status below 400) piece by
// piece; false ends the call there.
using OnBody = std::function<bool(std::string_view piece)>;

struct Outcome {
  Head head;
  bool ended_by_receiver = false;  // a callback answered false
  std::string error_body;          // the first 4096 bytes of a failure's body (status 400 or above)
};

// Sends `call`. Returns when the reply has been read, a callback ended it,
// or the status is a failure (400 or above, with the start of its body).
// Throws NetworkError otherwise, and for a connection refused by `reach`.
Outcome send(const Call& call, const OnBody& on_body, const OnHead& on_head = {});

}  // namespace quorvel::engine::outgoing
