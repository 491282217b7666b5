#pragma once
// The HTTP frame of the engine service: the request and reply the routes
// see, the route table they register into, and the server that serves each
// connection on its own thread.
//
// Matching is exact. GET paths are compared with the query text included,
// except for routes registered with get_with_query(), which match the part
// before "?" and read the query. POST reads the Content-Length body and
// parses it as a JSON object (an empty body is {}). OPTIONS outside /v1 is
// 204 with no headers of its own. Everything under /v1 goes whole to the
// public API's dispatcher. /api/ answers only local requests
// (local_access.h).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace httplib {
class DataSink;
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quorvel::service {

using json = nlohmann::ordered_json;

// Largest request body the service reads.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = 32 * 1024 * 1024;

// A Content-Length value as HTTP writes it: one or more digits, blanks
// around them allowed. A value too large to count is the largest count.
// None for anything else (signs, separators, an empty value).
std::optional<std::uint64_t> parse_content_length(std::string_view text);

// One request as the routes see it.
class Request {
 public:
  explicit Request(const httplib::Request& raw);

  const std::string& method() const;
  const std::string& target() const;  // path with its query text, as sent
  std::string path() const;           // target without the query part
  std::string query() const;          // the text after "?", or empty
  std::string header(const std::string& name) const;  // empty when absent
  bool has_header(const std::string& name) const;
  bool has_param(const std::string& name) const;      // decoded query parameters
  std::string param(const std::string& name) const;
  // The body as sent. A public-API POST to one of its body paths reads its
  // body here, at the first call, so that the API can refuse the request
  // (token, announced length) before any of it is read.
  const std::string& raw_body() const;
  // False when the body ended before its announced length or its last
  // chunk, or was cut at MAX_REQUEST_BODY_BYTES (read by raw_body()).
  bool body_complete() const { return body_complete_; }
  // True when a chunked body was cut because it passed MAX_REQUEST_BODY_BYTES.
  bool body_too_large() const { return body_too_large_; }
  // What reading a body on demand came to.
  enum class BodyRead { Complete, Short, TooLarge };
  // The server's reader for a body read on demand: fills its argument.
  void set_body_reader(std::function<BodyRead(std::string&)> reader) { body_reader_ = std::move(reader); }
  const std::string& peer() const;

  // The parsed POST body (an empty object for GET and for an empty body).
  const json& body() const { return body_; }
  void set_body(json body) { body_ = std::move(body); }

 private:
  const httplib::Request& raw_;
  json body_ = json::object();
  mutable std::function<BodyRead(std::string&)> body_reader_;
  mutable std::optional<std::string> read_body_;  // set once a reader has run
  mutable bool body_complete_ = true;
  mutable bool body_too_large_ = false;
};

// The body of a streamed answer while it is being written. Each write goes
// to the client at once, so a reader sees every piece as it is made.
class ChunkWriter {
 public:
  explicit ChunkWriter(httplib::DataSink& sink);

  // Sends `data` now. False when the client has gone (found at this write
  // or an earlier one); from then on nothing more is sent and every write
  // answers false at once.
  bool write(std::string_view data);

  // False once a write has found the client gone.
  bool client_present() const { return !gone_; }

  // Asks the connection, without writing, whether the client is still
  // there; false once it has closed its end (and from then on).
  bool still_there();

 private:
  httplib::DataSink& sink_;
  bool gone_ = false;
};

// Writes a streamed answer's body, on the request's own thread.
using StreamBody = std::function<void(ChunkWriter&)>;

// The answer a route gives.
class Reply {
 public:
  // `close_delimited` is for HTTP/1.0 clients, which cannot read chunked
  // bodies: a streamed answer then simply ends when the connection closes.
  explicit Reply(httplib::Response& raw, bool close_delimited = false);

  // `data` in the compact ASCII wire form, Content-Type application/json.
  void json(int status, const nlohmann::ordered_json& data);
  // Bytes with the given content type.
  void bytes(int status, const std::string& content_type, std::string body);
  // Status only, Content-Length 0.
  void empty(int status);
  // A header of the answer.
  void header(const std::string& name, const std::string& value);
  // A streamed answer without a length: the status line and headers are
  // sent as soon as the route returns, then `body` runs and writes the
  // answer piece by piece; the answer ends when `body` returns. An
  // exception from `body` is logged and the connection dropped without a
  // proper end, so the client can tell the answer is cut short.
  void stream(int status, const std::string& content_type, StreamBody body);

 private:
  httplib::Response& raw_;
  bool close_delimited_;
};

using Route = std::function<void(const Request&, Reply&)>;

// The body of an error the frame answers by itself (a malformed request, a
// request line too long, two Host headers) for a request under /v1, in the
// public API's own error form; `what` is the frame's short description.
using ErrorForm = std::function<nlohmann::ordered_json(int status, const std::string& what)>;

// The routes of the service, filled at start-up before serving begins.
class RouteTable {
 public:
  void get(const std::string& path, Route route);
  void get_with_query(const std::string& path, Route route);
  void post(const std::string& path, Route route);
  // Receives every GET, POST and OPTIONS request for /v1 and below. POSTs
  // to `post_paths` (paths without query; trailing slashes ignored) read
  // their body through Request::raw_body(), unread until then; any other
  // POST there arrives without it. `errors` shapes the frame's own error
  // answers there (the frame's {"error": …} when not given).
  void public_api(Route dispatch, std::set<std::string> post_paths = {}, ErrorForm errors = {});

  const Route* find_get(const std::string& target) const;
  const Route* find_post(const std::string& target) const;
  const Route* public_api() const { return public_api_ ? &public_api_ : nullptr; }
  const std::map<std::string, Route>& post_routes() const { return post_; }
  const std::set<std::string>& public_api_posts() const { return public_api_posts_; }
  const ErrorForm& public_api_errors() const { return public_api_errors_; }

 private:
  std::map<std::string, Route> get_, get_query_, post_;
  Route public_api_;
  ErrorForm public_api_errors_;
  std::set<std::string> public_api_posts_;
};

// True when `path` (without query) is /v1 or lies under /v1/.
bool is_public_api_path(const std::string& path);

// A threaded HTTP server over a route table: one thread per connection, one
// request per connection, one "[HTTP]" line per answer. Connections are
// capped and must send their request head in time (connections.h); a
// request with two Host headers is refused with 400.
class HttpServer {
 public:
  explicit HttpServer(std::shared_ptr<const RouteTable> routes);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds the listening socket. Returns the operating system's error.
  std::error_code bind(const std::string& host, int port);
  // Serves until stop(); returns false when serving could not start.
  bool serve();
  // Stops serving; safe from any thread.
  void stop();

 private:
  bool wants_body(const httplib::Request& req) const;
  // The body of an error the frame answers itself, in the form of the API
  // that `target` belongs to.
  json error_body(int status, const std::string& target) const;
  void dispatch(const httplib::Request& req, httplib::Response& res, bool body_read,
                std::function<Request::BodyRead(std::string&)> body_reader = {});

  std::shared_ptr<const RouteTable> routes_;
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;  // the port bound, whose origin the internal API trusts
};

}  // namespace quorvel::service
