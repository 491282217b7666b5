#include "engine/outgoing_request.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "engine/local_address.h"

namespace quorvel::engine::outgoing {

namespace {

// A failure's body longer than this adds nothing to what callers show.
constexpr std::size_t ERROR_BODY_BYTES = 4096;
constexpr long MAX_REDIRECTS = 5;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "127.0.0.1:8080" or "[::1]:8080" for an IPv4 or IPv6 address and port.
std::string address_text(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
  }
  return "";
}

// One call under way.
struct Transfer {
  const Call* call = nullptr;
  CURL* curl = nullptr;
  const OnBody* on_body = nullptr;
  const OnHead* on_head = nullptr;
  Outcome outcome;
  bool head_passed = false;
  bool refused_address = false;
  bool idle_too_long = false;
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();

  // Passes the head on once; false when the receiver ended the call.
  bool pass_head() {
    if (head_passed) return true;
    head_passed = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &outcome.head.status);
    const char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) outcome.head.content_type = type;
    if (!*on_head || (*on_head)(outcome.head)) return true;
    outcome.ended_by_receiver = true;
    return false;
  }
};

// The checked connection of an outside-only call: every socket curl opens
// (the first connection's, each redirect's, each address it tries) comes
// here with the address it is for.
curl_socket_t open_socket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(user);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  const sockaddr* target = &address->addr;
  if (is_local_address(target)) {
    const bool allowed = is_loopback_address(target) &&
                         std::find(t->call->loopback_allowed.begin(), t->call->loopback_allowed.end(),
                                   address_text(target)) != t->call->loopback_allowed.end();
    if (!allowed) {
      t->refused_address = true;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// Ends a call that has heard nothing for longer than its limit; curl's own
// low-speed check averages over seconds and lets a stall after a burst run
// on.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->last_heard <= t->call->timeout) return 0;
  t->idle_too_long = true;
  return 1;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_heard = std::chrono::steady_clock::now();
  if (!t->pass_head()) return 0;
  if (t->outcome.head.status >= 400) {
    std::string& kept = t->outcome.error_body;
    kept.append(data, std::min(n, ERROR_BODY_BYTES - kept.size()));
    return kept.size() < ERROR_BODY_BYTES ? n : 0;
  }
  if ((*t->on_body)(std::string_view(data, n))) return n;
  t->outcome.ended_by_receiver = true;
  return 0;
}

using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

Headers header_list(const Call& call) {
  Headers headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : call.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw NetworkError("out of memory");
    headers.release();
    headers.reset(grown);
  }
  return headers;
}

}  // namespace

Outcome send(const Call& call, const OnBody& on_body, const OnHead& on_head) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw NetworkError("could not start a connection");
  const Headers headers = header_list(call);
  Transfer t;
  t.call = &call;
  t.curl = curl.get();
  t.on_body = &on_body;
  t.on_head = &on_head;
  char reason[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, call.url.c_str());
  if (call.body) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, call.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, MAX_REDIRECTS);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(call.timeout.count()));
  if (call.wait == Wait::whole) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT, static_cast<long>(call.timeout.count()));
  } else {
    // A wait, not a deadline: a long answer that keeps coming is not cut.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }
  if (call.reach == Reach::outside_only) {
    // A proxy would be the address checked, not the page's.
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_socket);
    curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  }

  const CURLcode result = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.outcome.head.status);
  if (result == CURLE_OK || t.outcome.head.status >= 400) {
    t.pass_head();
    return t.outcome;
  }
  if (result == CURLE_WRITE_ERROR && t.outcome.ended_by_receiver) return t.outcome;
  // Set also when one address of several was refused and another answered;
  // it is the reason only when nothing did.
  if (t.refused_address) throw NetworkError("refused to connect to a local or private address");
  if (t.idle_too_long) throw NetworkError("no answer for " + std::to_string(call.timeout.count()) + " seconds");
  throw NetworkError(reason[0] ? reason : curl_easy_strerror(result));
}

}  // namespace quorvel::engine::outgoing
