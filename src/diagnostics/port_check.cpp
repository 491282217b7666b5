// Who holds the engine's port, asked over plain sockets: the self-check
// runs where no HTTP client is set up (the --preflight role starts nothing).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "diagnostics/preflight_checks.h"

namespace quorvel::diagnostics::preflight {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one IPv4 TCP descriptor and closes it when it goes out of scope. Copying is deleted so two
// objects never close the same descriptor. fd_ is negative when socket() failed, which every user
// checks before use.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// Clamps at 0 so poll gets a non-negative timeout, because a negative one would make it wait
// without end; 0 makes poll return at once once the deadline has passed.
int remaining_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connects within the time left; false when refused or too slow.
bool connect_within(const Socket& s, int port, Clock::time_point deadline) {
  if (s.fd() < 0) return false;
  ::fcntl(s.fd(), F_SETFL, ::fcntl(s.fd(), F_GETFL) | O_NONBLOCK);
  const sockaddr_in addr = loopback(port);
  if (::connect(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.fd(), POLLOUT, 0};
  // Writable means the connect attempt has finished, whether or not it succeeded; SO_ERROR then
  // tells a success from a refusal.
  if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return false;
  int err = 0;
  socklen_t len = sizeof err;
  return ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
}

// Two tests in turn: a connection within 600 ms means something is listening. Otherwise a bind
// attempt is made, and a failed bind means the port is held some other way. A socket that cannot
// be created counts as in use.
bool port_in_use(int port) {
  {
    Socket s;
    if (connect_within(s, port, Clock::now() + std::chrono::milliseconds(600))) return true;
  }
  Socket s;
  if (s.fd() < 0) return true;
  int one = 1;
  ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in addr = loopback(port);
  return ::bind(s.fd(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0;
}

// The JSON body of GET /api/ping on the port, read within 2 s; none when
// nothing answers in time or the answer is not JSON.
std::optional<nlohmann::ordered_json> ping(int port) {
  // One deadline covers connect, send and receive together, so the whole ping takes at most about
  // 2 s.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  Socket s;
  if (!connect_within(s, port, deadline)) return std::nullopt;
  const std::string request = "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    pollfd p{s.fd(), POLLOUT, 0};
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return std::nullopt;
    // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE, which would end the process.
    ssize_t n = ::send(s.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return std::nullopt;
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{s.fd(), POLLIN, 0};
    // Reading stops when the peer closes, the deadline passes, recv fails, or more than 64 KiB has
    // arrived.
    if (::poll(&p, 1, remaining_ms(deadline)) <= 0) break;
    ssize_t n = ::recv(s.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.size() > 65536) break;
  }
  const auto body_at = answer.find("\r\n\r\n");
  if (body_at == std::string::npos) return std::nullopt;
  // The ping answer is small; a chunked one arrives as a single chunk.
  std::string body = answer.substr(body_at + 4);
  // Only the text from the first '{' to the last '}' is parsed, which skips the size lines around
  // a single chunk.
  const auto open = body.find('{');
  const auto close = body.rfind('}');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  try {
    return nlohmann::ordered_json::parse(body.substr(open, close - open + 1));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

// A free port passes. A port whose holder answers the ping with "quorvel": true also passes, with
// the reported version or "?". Any other holder fails with a fix naming QUORVEL_PORT.
Check check_port(int port) {
  const std::string p = std::to_string(port);
  if (!port_in_use(port)) return Check{"port", "Network port", std::string(OK), p + " is free", ""};
  if (auto answer = ping(port); answer && answer->is_object() && answer->contains("quorvel") &&
                                     (*answer)["quorvel"].is_boolean() && (*answer)["quorvel"].get<bool>()) {
    std::string version = "?";
    if (auto it = answer->find("version"); it != answer->end() && it->is_string()) version = it->get<std::string>();
    return Check{"port", "Network port", std::string(OK), p + " - Quorvel v" + version + " already running", ""};
  }
  return Check{"port", "Network port", std::string(FAIL), p + " is in use by another program",
               "Something else is using port " + p +
                   " - most often Ollama. Quit it and start Quorvel again, or set QUORVEL_PORT to a different port."};
}

}  // namespace quorvel::diagnostics::preflight
