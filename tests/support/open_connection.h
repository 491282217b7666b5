#pragma once
// One request on a connection that the test reads as the answer arrives
// and can drop part-way through, as a window does when the user presses
// Stop or closes it.

#include <chrono>
#include <string>

namespace quorvel::test {

class OpenConnection {
 public:
  // Sends `raw` to 127.0.0.1:port; the connection stays open. When it
  // cannot connect, every read answers false.
  OpenConnection(int port, const std::string& raw);
  ~OpenConnection();
  OpenConnection(const OpenConnection&) = delete;
  OpenConnection& operator=(const OpenConnection&) = delete;

  // Reads until what has arrived holds `text` `count` times; false when the
  // connection ends or `timeout` passes first.
  bool read_until(const std::string& text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Reads until the server closes the connection or `timeout` passes.
  void read_to_end(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Everything received so far, head included.
  const std::string& received() const { return data_; }
  // Closes the connection at once, unread data and all.
  void close();

 private:
  bool read_some(int timeout_ms);

  int fd_ = -1;
  std::string data_;
};

}  // namespace quorvel::test
