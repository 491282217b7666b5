#pragma once
// How the engine service takes its connections, so that no client can stop
// it by the number or slowness of its connections: each connection is
// served on a thread of its own, one request per connection; at most
// MAX_CONNECTIONS are open at once; a request head must arrive whole within
// HEAD_DEADLINE. When the service is full, or a thread cannot be started
// (a process or memory limit), the connection that has waited longest for
// its head is closed to make room, and a new connection that still finds
// no room is closed at once; the service itself keeps serving. The head is
// read whole, within its bounds, before the HTTP library parses it, so a
// refusal can say why.
//
// Internal to the HTTP frame (http_frame.cpp), which builds its server here.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <cpp-httplib/httplib.h>

namespace quorvel::service {

// Connections served at once; more are refused.
inline constexpr int MAX_CONNECTIONS = 256;

// Time a connection has, from its acceptance, to send its whole request
// head (request line and headers). A head that has begun but is not whole
// by then is answered 408; a connection that sent nothing is closed.
inline constexpr std::chrono::seconds HEAD_DEADLINE{10};

// Longest request line read; a longer one is answered 414 at once.
inline constexpr std::size_t MAX_REQUEST_LINE_BYTES = 16 * 1024;

// Largest request head (request line and headers) read. A head past it, a
// header line past the HTTP library's own bound or more headers than it
// reads is answered 431 at once.
inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;

// The body of the answer to a head the service refuses (414, 431 or 408)
// whose request line begins with `line_start` (the first part of the line
// as it arrived): its content type and text.
struct ErrorBody {
  std::string content_type;
  std::string text;
};
using HeadRefused = std::function<ErrorBody(int status, std::string_view line_start)>;

class ConnectionRegistry;

// An httplib server whose connections are taken as described above. Routes,
// handlers and timeouts are set on it as on any httplib server; the read
// timeout still bounds each wait for bytes once the head is in.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(HeadRefused head_refused);
  ~GuardedServer() override;

 private:
  bool process_and_close_socket(socket_t sock) override;

  std::shared_ptr<ConnectionRegistry> registry_;
  HeadRefused head_refused_;
};

}  // namespace quorvel::service
