#include "service/connections.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <mutex>
#include <thread>

#include "platform/console.h"

namespace quorvel::service {

namespace {

using Clock = std::chrono::steady_clock;

// Waits for `events` on `sock` for at most `timeout`; true when they came.
bool wait_for(socket_t sock, short events, Clock::duration timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  pollfd p{sock, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, ms)));
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

Clock::duration seconds_and_micros(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::microseconds(usec);
}

void address_of(const sockaddr_storage& addr, socklen_t len, std::string& ip, int& port) {
  if (addr.ss_family == AF_INET)
    port = ntohs(reinterpret_cast<const sockaddr_in*>(&addr)->sin_port);
  else if (addr.ss_family == AF_INET6)
    port = ntohs(reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_port);
  else
    return;
  std::array<char, NI_MAXHOST> text{};
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&addr), len, text.data(), text.size(), nullptr, 0,
                    NI_NUMERICHOST) == 0)
    ip = text.data();
}

// Console lines about refused connections come in bursts; one per burst is
// enough to say what happened.
class RareLine {
 public:
  void print(const std::string& line) {
    std::lock_guard lock(m_);
    const auto now = Clock::now();
    if (printed_ && now - last_ < std::chrono::seconds(10)) return;
    printed_ = true;
    last_ = now;
    platform::print_line(line);
  }

 private:
  std::mutex m_;
  bool printed_ = false;
  Clock::time_point last_;
};

}  // namespace

// The connections being served: how many, and which are still waiting for
// their request head (those may be closed to make room).
class ConnectionRegistry {
 public:
  struct Waiting {
    socket_t sock;
    bool evicted = false;
  };

  // On the accepting thread, before a thread is started for a connection.
  // False when the service is full and no connection can be made to leave.
  bool admit() {
    std::lock_guard lock(m_);
    if (active_ - leaving_ >= MAX_CONNECTIONS && !evict_oldest_locked()) return false;
    ++active_;
    return true;
  }

  // A connection's thread has ended, or never started.
  void release(bool evicted) {
    std::lock_guard lock(m_);
    --active_;
    if (evicted) --leaving_;
    if (active_ == 0) idle_.notify_all();
  }

  // Makes room after a thread could not be started.
  void make_room() {
    std::lock_guard lock(m_);
    evict_oldest_locked();
  }

  // A connection's place among those waiting for their head, from its
  // thread's start until its socket is about to close. It must leave the
  // list before the socket closes, so that an eviction never touches a
  // reused descriptor.
  class Membership {
   public:
    // `evicted` is set, when the membership ends, to whether the
    // connection was made to leave.
    Membership(ConnectionRegistry& registry, socket_t sock, bool& evicted) : registry_(registry), evicted_(evicted) {
      std::lock_guard lock(registry_.m_);
      registry_.waiting_.push_back(Waiting{sock});
      entry_ = std::prev(registry_.waiting_.end());
    }
    ~Membership() {
      std::lock_guard lock(registry_.m_);
      if (!in_list_) return;
      evicted_ = entry_->evicted;
      registry_.waiting_.erase(entry_);
    }
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    // The head has arrived: the connection is no longer one to close for
    // room (unless that has happened already).
    void head_arrived() {
      std::lock_guard lock(registry_.m_);
      if (!in_list_ || entry_->evicted) return;
      registry_.waiting_.erase(entry_);
      in_list_ = false;
    }

   private:
    ConnectionRegistry& registry_;
    bool& evicted_;
    std::list<Waiting>::iterator entry_;
    bool in_list_ = true;
  };

  // Waits up to `timeout` for every connection to end.
  void wait_idle(Clock::duration timeout) {
    std::unique_lock lock(m_);
    idle_.wait_for(lock, timeout, [&] { return active_ == 0; });
  }

 private:
  // Shuts the read and write sides of the oldest connection still waiting
  // for its head; its thread sees the end and leaves.
  bool evict_oldest_locked() {
    for (Waiting& w : waiting_) {
      if (w.evicted) continue;
      w.evicted = true;
      ++leaving_;
      ::shutdown(w.sock, SHUT_RDWR);
      return true;
    }
    return false;
  }

  std::mutex m_;
  std::condition_variable idle_;
  int active_ = 0;   // connections with a thread (or about to get one)
  int leaving_ = 0;  // of those, the ones told to leave that have not left yet
  std::list<Waiting> waiting_;
};

namespace {

RareLine& full_line() {
  static RareLine line;
  return line;
}

RareLine& thread_line() {
  static RareLine line;
  return line;
}

// Starts a thread per connection. The threads are detached (they never keep
// the process alive); shutdown waits a moment for the ones still answering
// so a stop does not cut a short reply in half. An enqueue that answers
// false makes the server close that connection at once.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  explicit ThreadPerConnection(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}

  bool enqueue(std::function<void()> fn) override {
    if (!registry_->admit()) {
      full_line().print("[HTTP] " + std::to_string(MAX_CONNECTIONS) +
                        " connections are open; new ones are refused until some close.");
      return false;
    }
    try {
      std::thread(std::move(fn)).detach();
    } catch (const std::exception& e) {
      registry_->release(false);
      registry_->make_room();
      thread_line().print(std::string("[HTTP] Could not start a thread for a connection (") + e.what() +
                          "); that connection was closed.");
      return false;
    }
    return true;
  }

  void shutdown() override { registry_->wait_idle(std::chrono::seconds(2)); }

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

// One accepted connection as httplib reads and writes it. Until the blank
// line that ends the request head has arrived, every wait for bytes is cut
// short by the head deadline.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(socket_t sock, Clock::duration read_timeout, Clock::duration write_timeout,
                   std::function<void()> on_head)
      : sock_(sock),
        read_timeout_(read_timeout),
        write_timeout_(write_timeout),
        start_(Clock::now()),
        head_deadline_(start_ + HEAD_DEADLINE),
        on_head_(std::move(on_head)) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, len, remote_ip_, remote_port_);
    len = sizeof addr;
    if (::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len) == 0) address_of(addr, len, local_ip_, local_port_);
  }

  // Reads until the request head is whole (the blank line after the
  // headers has arrived), holding it to its bounds. Answers what came of it.
  enum class Head { Whole, LineTooLong, TooLarge, TimedOut, Failed };
  Head read_head() {
    std::size_t line_start = 0;  // where the line being read begins
    std::size_t scanned = 0;     // what has been looked through for its end
    std::size_t headers = 0;
    bool request_line = true;
    for (;;) {
      const std::string_view data = pending();
      for (std::size_t eol;
           (eol = data.find("\r\n", std::max(line_start, scanned ? scanned - 1 : 0))) != std::string_view::npos;) {
        const std::size_t length = eol + 2 - line_start;
        if (request_line) {
          if (length > MAX_REQUEST_LINE_BYTES) return Head::LineTooLong;
          request_line = false;
        } else if (length == 2) {
          return Head::Whole;
        } else if (length > CPPHTTPLIB_HEADER_MAX_LENGTH || ++headers > CPPHTTPLIB_HEADER_MAX_COUNT) {
          return Head::TooLarge;
        }
        line_start = eol + 2;
      }
      scanned = data.size();
      const std::size_t open_line = data.size() - line_start;
      if (request_line && open_line > MAX_REQUEST_LINE_BYTES) return Head::LineTooLong;
      if (!request_line && (open_line > CPPHTTPLIB_HEADER_MAX_LENGTH || data.size() > MAX_HEAD_BYTES))
        return Head::TooLarge;
      switch (fill()) {
        case Fill::Bytes:
          break;
        case Fill::Waited:
          return pending().empty() ? Head::Failed : Head::TimedOut;
        case Fill::Ended:
          return Head::Failed;
      }
    }
  }

  // What has arrived and not been read yet.
  std::string_view pending() const { return std::string_view(buf_.data() + off_, buf_.size() - off_); }

  bool is_readable() const override { return off_ < buf_.size(); }

  bool wait_readable() const override { return is_readable() || wait_for_bytes(); }

  bool wait_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_); }

  bool is_peer_alive() const override {
    pollfd p{sock_, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return true;
    char byte;
    return ::recv(sock_, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (is_readable()) {
      const size_t n = std::min(size, buf_.size() - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      consume_buffered(n);
      return static_cast<ssize_t>(n);
    }
    if (!wait_readable()) return -1;
    const ssize_t n = receive(ptr, size);
    if (n > 0) saw(ptr, static_cast<size_t>(n));
    return n;
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!wait_writable()) return -1;
    ssize_t n;
    do {
      n = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = remote_ip_;
    port = remote_port_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = local_ip_;
    port = local_port_;
  }
  socket_t socket() const override { return sock_; }
  time_t duration() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
  }

  const char* buffered_data(size_t& size) const override {
    size = buf_.size() - off_;
    return size ? buf_.data() + off_ : nullptr;
  }
  void consume_buffered(size_t size) override {
    off_ += std::min(size, buf_.size() - off_);
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
  }

  const std::string& remote_ip() const { return remote_ip_; }
  int remote_port() const { return remote_port_; }
  const std::string& local_ip() const { return local_ip_; }
  int local_port() const { return local_port_; }

 private:
  ssize_t receive(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(sock_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  // Waits for bytes on the socket itself, whatever is buffered, up to the
  // read timeout and, until the head is whole, its deadline.
  bool wait_for_bytes() const {
    Clock::duration timeout = read_timeout_;
    if (!head_done_) {
      const auto left = head_deadline_ - Clock::now();
      if (left <= Clock::duration::zero()) return false;
      timeout = std::min(timeout, left);
    }
    return wait_for(sock_, POLLIN, timeout);
  }

  // Appends what arrives next to the buffer.
  enum class Fill { Bytes, Waited, Ended };
  Fill fill() {
    if (!wait_for_bytes()) return Fill::Waited;
    char chunk[16384];
    const ssize_t n = receive(chunk, sizeof chunk);
    if (n <= 0) return Fill::Ended;
    buf_.append(chunk, static_cast<size_t>(n));
    saw(chunk, static_cast<size_t>(n));
    return Fill::Bytes;
  }

  // Watches the bytes go by for the blank line that ends the head.
  void saw(const char* data, size_t n) {
    static constexpr char END[] = "\r\n\r\n";
    for (size_t i = 0; i < n && !head_done_; ++i) {
      matched_ = data[i] == END[matched_] ? matched_ + 1 : (data[i] == '\r' ? 1 : 0);
      if (matched_ == 4) {
        head_done_ = true;
        if (on_head_) on_head_();
      }
    }
  }

  const socket_t sock_;
  const Clock::duration read_timeout_, write_timeout_;
  const Clock::time_point start_, head_deadline_;
  std::function<void()> on_head_;
  std::string remote_ip_, local_ip_;
  int remote_port_ = 0, local_port_ = 0;
  std::string buf_;
  size_t off_ = 0;
  bool head_done_ = false;
  int matched_ = 0;
};

// Sends what is left to send, then reads (a little, briefly) what the
// client still sends before closing, so that closing with unread bytes does
// not reset the connection and destroy the answer on its way.
void drain_and_close(socket_t sock) {
  ::shutdown(sock, SHUT_WR);
  char buf[16384];
  size_t total = 0;
  const auto until = Clock::now() + std::chrono::milliseconds(100);
  while (total < 1024 * 1024) {
    const auto left = until - Clock::now();
    if (left <= Clock::duration::zero() || !wait_for(sock, POLLIN, left)) break;
    const ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
}

void write_all(ConnectionStream& strm, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = strm.write(data.data() + sent, data.size() - sent);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// The answer to a refused head, and its "[HTTP]" line with the start of
// the request line.
void answer_refused_head(ConnectionStream& strm, int status, const HeadRefused& body_for) {
  const std::string_view start = strm.pending().substr(0, 80);
  const char* reason = status == 414 ? "URI Too Long" : status == 431 ? "Request Header Fields Too Large" : "Request Timeout";
  const ErrorBody body = body_for ? body_for(status, start) : ErrorBody{"text/plain", reason};
  write_all(strm, "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + body.content_type +
                      "\r\nContent-Length: " + std::to_string(body.text.size()) + "\r\nConnection: close\r\n\r\n" +
                      body.text);
  std::string shown(start.substr(0, start.find("\r\n")));
  shown.erase(std::remove_if(shown.begin(), shown.end(), [](char c) { return c == '\r' || c == '\n'; }), shown.end());
  platform::print_line("[HTTP] \"" + shown + "\u2026\" " + std::to_string(status) + " -");
}

}  // namespace

GuardedServer::GuardedServer(HeadRefused head_refused)
    : registry_(std::make_shared<ConnectionRegistry>()), head_refused_(std::move(head_refused)) {
  new_task_queue = [registry = registry_] { return new ThreadPerConnection(registry); };
}

GuardedServer::~GuardedServer() = default;

bool GuardedServer::process_and_close_socket(socket_t sock) {
  bool ret = false;
  bool evicted = false;
  // Whatever fails here (memory included) ends this connection only.
  try {
    ConnectionRegistry::Membership member(*registry_, sock, evicted);
    ConnectionStream strm(sock, seconds_and_micros(read_timeout_sec_, read_timeout_usec_),
                          seconds_and_micros(write_timeout_sec_, write_timeout_usec_),
                          [&member] { member.head_arrived(); });
    switch (strm.read_head()) {
      case ConnectionStream::Head::Failed:
        break;
      case ConnectionStream::Head::LineTooLong:
        answer_refused_head(strm, 414, head_refused_);
        break;
      case ConnectionStream::Head::TooLarge:
        answer_refused_head(strm, 431, head_refused_);
        break;
      case ConnectionStream::Head::TimedOut:
        answer_refused_head(strm, 408, head_refused_);
        break;
      case ConnectionStream::Head::Whole: {
        bool connection_closed = false;
        ret = serve_guarded([&] {
          return process_request(strm, strm.remote_ip(), strm.remote_port(), strm.local_ip(), strm.local_port(),
                                 true, connection_closed, nullptr);
        });
        break;
      }
    }
  } catch (...) {
  }
  drain_and_close(sock);
  registry_->release(evicted);
  return ret;
}

}  // namespace quorvel::service
