/*
 * A small HTTP client for tests over IPv4 loopback. request builds a raw request with Host, length
 * and Connection: close. send_raw writes it and reads until the server closes or goes quiet.
 * parse_answer splits the reply into status, lowercased headers and body.
 */
#include "support/http_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace quorvel::test {

namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

}  // namespace

HttpAnswer parse_answer(const std::string& data) {
  HttpAnswer a;
  size_t head_end = data.find("\r\n\r\n");
  // Data not starting with "HTTP/" or lacking the blank line after the headers gives an answer
  // with every field at its default.
  if (data.rfind("HTTP/", 0) != 0 || head_end == std::string::npos) return a;
  a.status = std::atoi(data.c_str() + data.find(' ') + 1);
  size_t pos = data.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = data.find("\r\n", pos);
    std::string line = data.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Leading spaces of the value are trimmed, and names are lowercased so lookups ignore case;
      // a repeated header keeps only its last value.
      value.erase(0, value.find_first_not_of(' '));
      a.headers[lower(line.substr(0, colon))] = value;
    }
    pos = eol + 2;
  }
  a.body = data.substr(head_end + 4);
  return a;
}

HttpAnswer send_raw(int port, const std::string& raw, int timeout_ms) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return {};
  }
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // A timeout with no data, a close or an error ends the read, and whatever arrived so far is
    // parsed.
    if (::poll(&p, 1, timeout_ms) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return parse_answer(data);
}

HttpAnswer request(int port, const std::string& method, const std::string& target, const std::string& extra_headers,
                   const std::string& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  if (lower(extra_headers).find("host:") == std::string::npos) raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  raw += extra_headers;
  // A POST always carries a Content-Length, even of 0, so the server knows where its body ends.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "Connection: close\r\n\r\n" + body;
  return send_raw(port, raw);
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Binding to port 0 lets the kernel pick a free port, read back with getsockname; the socket is
  // then closed so the test's server can bind that port.
  sockaddr_in a = loopback(0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("no free port");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace quorvel::test
