/*
 * Keeps one loopback TCP connection open after sending a request, so a test can read the answer in
 * pieces or drop it mid-stream. The constructor connects and sends every byte it can. read_until
 * and read_to_end then loop over read_some against one shared deadline; read_some polls once and
 * appends whatever arrived to the buffer. A failed connect leaves the descriptor at -1, so every
 * later read returns false at once.
 */
#include "support/open_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>


namespace quorvel::test {

namespace {

using Clock = std::chrono::steady_clock;

std::size_t occurrences(const std::string& data, const std::string& text) {
  std::size_t n = 0;
  // Each search resumes past the previous match, so overlapping matches count once: "aa" in "aaa"
  // counts 1.
  for (std::size_t at = data.find(text); at != std::string::npos; at = data.find(text, at + text.size())) ++n;
  return n;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A passed deadline gives 0, so poll returns at once instead of blocking forever, as it would on
  // a negative timeout.
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

OpenConnection::OpenConnection(int port, const std::string& raw) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close();
    return;
  }
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL makes a send to a peer that has already closed fail with an error instead of
    // raising SIGPIPE in the test process.
    const ssize_t n = ::send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
}

OpenConnection::~OpenConnection() { close(); }

bool OpenConnection::read_some(int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char buf[8192];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  // 0 means the server closed the connection; that and an error both end the read loops.
  if (n <= 0) return false;
  data_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool OpenConnection::read_until(const std::string& text, int count, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (occurrences(data_, text) < static_cast<std::size_t>(count)) {
    if (!read_some(remaining_ms(deadline))) return false;
  }
  return true;
}

void OpenConnection::read_to_end(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  while (read_some(remaining_ms(deadline))) {
  }
}

void OpenConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 lets close run twice, so the destructor does nothing after an explicit close.
  fd_ = -1;
}

}  // namespace quorvel::test
