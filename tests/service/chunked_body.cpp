#include "chunked_body.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quorvel::test {

std::optional<std::string> dechunk(const std::string& body) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return std::nullopt;
    const std::string size_text = body.substr(pos, eol - pos);
    char* end = nullptr;
    const unsigned long size = std::strtoul(size_text.c_str(), &end, 16);
    if (size_text.empty() || *end != '\0') return std::nullopt;
    pos = eol + 2;
    if (size == 0) return body.compare(pos, 2, "\r\n") == 0 ? std::optional(out) : std::nullopt;
    if (pos + size + 2 > body.size() || body.compare(pos + size, 2, "\r\n") != 0) return std::nullopt;
    out += body.substr(pos, size);
    pos += size + 2;
  }
}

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
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd_, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

OpenConnection::~OpenConnection() { close(); }

bool OpenConnection::read_until(const std::string& text, std::chrono::milliseconds timeout) {
  char buf[4096];
  while (data_.find(text) == std::string::npos) {
    if (fd_ < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data_.append(buf, static_cast<size_t>(n));
  }
  return true;
}

void OpenConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace quorvel::test
