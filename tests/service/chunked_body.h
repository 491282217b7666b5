#pragma once
// Reading streamed answers in tests: the chunked framing taken off a body,
// and a connection that can be dropped part-way through an answer.

#include <chrono>
#include <optional>
#include <string>

namespace quorvel::test {

// The payload of a chunked body; none when the framing is broken or the
// final zero-size chunk never came (the answer was cut short).
std::optional<std::string> dechunk(const std::string& body);

// One request on a connection that the test closes itself.
class OpenConnection {
 public:
  // Connects to 127.0.0.1:port and sends `raw`.
  OpenConnection(int port, const std::string& raw);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  // Reads until what has arrived contains `text`; false when the server
  // closed first or nothing came for `timeout`.
  bool read_until(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything received so far.
  const std::string& received() const { return data_; }
  // Closes the connection at once.
  void close();

 private:
  int fd_ = -1;
  std::string data_;
};

}  // namespace quorvel::test
