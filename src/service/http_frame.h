#pragma once
// The HTTP frame of the engine service: the request and reply the routes
// see, the route table they register into, and the server that serves each
// connection on its own thread.
//
// Every route stands behind its group's guard. Paths belong to areas with
// rules of their own (the internal API under /api, the public API under
// /v1): how paths are matched, who reads a POST body, what answers a
// request no route matches, and the form of the frame's own refusals.
// Outside any area, matching is exact: GET paths are compared with the
// query text included, except for routes registered with get_with_query(),
// which match the part before "?" and read the query; POST reads the
// Content-Length body and parses it as a JSON object (an empty body is {});
// OPTIONS is 204 with no headers of its own, anything else unmatched 404.
// Heads the frame will not read are refused in the area's form: a request
// line too long (414), headers too large or too many (431), a head not
// whole by its deadline (408); so are bodies too large (413) and bodies
// that end before they are whole (400).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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
  // The body as sent, read at the first call: by the frame before the route
  // runs, or, in an area whose routes read their own bodies, by the route,
  // so that it can refuse the request (token, announced length) before any
  // of it is read.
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
  // The port the request came in on: the port the service is bound to.
  int local_port() const;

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

// What a request must pass before a route runs: it admits the request
// (true) or answers the refusal on `reply` itself (false). It runs before
// any of a POST body is read, and never throws. An empty guard admits every
// request.
using Guard = std::function<bool(const Request&, Reply&)>;

// The body of an error the frame answers by itself (a malformed request, a
// request line too long, two Host headers) in an area's own error form;
// `what` is the frame's short description.
using ErrorForm = std::function<nlohmann::ordered_json(int status, const std::string& what)>;

// The rules of one part of the paths: `prefix` itself and everything under
// `prefix` + "/".
struct Area {
  std::string prefix;
  // Paths are matched without their query and trailing slashes (the prefix
  // followed by slashes is the prefix).
  bool loose_paths = false;
  // A POST body is read by the route through Request::raw_body(), after the
  // guard; otherwise the frame reads and parses it before the route runs.
  bool route_reads_body = false;
  // Answers every request that no route matches, OPTIONS included (the
  // frame's own answers when not given).
  Route unmatched;
  // The frame's own refusals in the area's form (the frame's {"error": …}
  // when not given).
  ErrorForm errors;
};

// The frame's own answer to a request that no route matches: 204 with no
// headers of its own for OPTIONS, else 404 {"error": "not found"}.
void answer_unmatched(const Request& request, Reply& reply);

// The routes of the service, filled at start-up before serving begins.
class RouteTable {
 public:
  // A route and the guard it stands behind.
  struct Entry {
    Guard guard;
    Route run;
  };

  // Declares an area; its rules apply to routes added before or after.
  void area(Area area);
  void get(const std::string& path, Guard guard, Route route);
  void get_with_query(const std::string& path, Guard guard, Route route);
  void post(const std::string& path, Guard guard, Route route);

  // The area `path` (without query) lies in, or nullptr.
  const Area* area_of(const std::string& path) const;
  // The route a GET or POST to `target` (path and query, as sent) matches
  // under the rules of its area.
  const Entry* find_get(const std::string& target) const;
  const Entry* find_post(const std::string& target) const;
  const std::map<std::string, Entry>& post_routes() const { return post_; }
  // The paths of every route of `method` ("GET" or "POST"), for checks over
  // the whole table.
  std::vector<std::string> paths(const std::string& method) const;

 private:
  std::string key_of(const std::string& target) const;

  std::map<std::string, Entry> get_, get_query_, post_;
  std::vector<Area> areas_;
};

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
  // The body of an error the frame answers itself, in the form of the API
  // that `target` belongs to.
  json error_body(int status, const std::string& target) const;
  void dispatch(const httplib::Request& req, httplib::Response& res, bool body_read,
                std::function<Request::BodyRead(std::string&)> body_reader = {});

  std::shared_ptr<const RouteTable> routes_;
  std::unique_ptr<httplib::Server> server_;
};

}  // namespace quorvel::service
