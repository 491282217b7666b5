/*
 * Turns the route table into a running HTTP service on a GuardedServer. Each request passes the
 * pre-routing handler first. It refuses a duplicate Host and sends every request to dispatch,
 * except a matched POST that passes its guard and length check; that one goes on to a per-path
 * Post handler, which reads its body through httplib's content reader and then calls dispatch.
 * dispatch picks the route, runs its guard, reads and parses the body unless the area's routes
 * read their own, runs the route, and turns exceptions into 400, 503 or 500. POST paths are
 * registered with the server once, in the constructor, so the table's POST routes must all be in
 * it by then.
 */
#include "service/http_frame.h"

#include <cpp-httplib/httplib.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "engine/roles.h"
#include "platform/bounded_json.h"
#include "platform/read_data_file.h"
#include "platform/console.h"
#include "platform/text.h"
#include "service/connections.h"
#include "service/json_wire.h"

namespace quorvel::service {

// ---- Request / Reply ----------------------------------------------------

Request::Request(const httplib::Request& raw) : raw_(raw) {}

const std::string& Request::method() const { return raw_.method; }
const std::string& Request::target() const { return raw_.target; }
// Cuts at the first '?'; with none, find gives npos and substr keeps the whole target, so
// "/v1/x?a=1" gives "/v1/x".
std::string Request::path() const { return raw_.target.substr(0, raw_.target.find('?')); }
std::string Request::query() const {
  // Everything after the first '?', so "/a?b?c" gives "b?c".
  size_t q = raw_.target.find('?');
  return q == std::string::npos ? std::string() : raw_.target.substr(q + 1);
}
std::string Request::header(const std::string& name) const { return raw_.get_header_value(name); }
bool Request::has_header(const std::string& name) const { return raw_.has_header(name); }
bool Request::has_param(const std::string& name) const { return raw_.has_param(name); }
std::string Request::param(const std::string& name) const { return raw_.get_param_value(name); }
// The reader is moved out and cleared before it runs, so it runs at most once and later calls
// return the stored text. Until a reader has run, the body httplib collected is returned and the
// completeness flags keep their defaults.
const std::string& Request::raw_body() const {
  if (body_reader_) {
    auto reader = std::move(body_reader_);
    body_reader_ = nullptr;
    read_body_.emplace();
    const BodyRead read = reader(*read_body_);
    body_complete_ = read == BodyRead::Complete;
    body_too_large_ = read == BodyRead::TooLarge;
  }
  return read_body_ ? *read_body_ : raw_.body;
}
const std::string& Request::peer() const { return raw_.remote_addr; }
int Request::local_port() const { return raw_.local_port; }

ChunkWriter::ChunkWriter(httplib::DataSink& sink) : sink_(sink) {}

bool ChunkWriter::write(std::string_view data) {
  // Once the client is found gone it stays gone, so a later write touches no socket.
  if (gone_) return false;
  // An empty piece never reaches the sink, so it cannot mark the client gone.
  if (data.empty()) return true;
  // A peer that has closed its end is seen before writing; a write that
  // fails (reset, broken pipe, time-out) counts the same.
  if (!sink_.is_writable() || !sink_.write(data.data(), data.size())) gone_ = true;
  return !gone_;
}

// A value too large to count saturates to UINT64_MAX. It is then above MAX_REQUEST_BODY_BYTES and
// answered 413 rather than 400. For n = 1844674407370955161 and digit 6, the bound (UINT64_MAX -
// 6) / 10 = 1844674407370955160 is below n, so the result saturates; with digit 5 it yields
// UINT64_MAX exactly.
std::optional<std::uint64_t> parse_content_length(std::string_view text) {
  text = platform::trim(text);
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint64_t n = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    n = n * 10 + digit;
  }
  return n;
}

// Only asks whether the sink is writable; nothing is sent.
bool ChunkWriter::still_there() {
  if (!gone_ && !sink_.is_writable()) gone_ = true;
  return !gone_;
}

Reply::Reply(httplib::Response& raw, bool close_delimited) : raw_(raw), close_delimited_(close_delimited) {}

void Reply::json(int status, const nlohmann::ordered_json& data) {
  raw_.status = status;
  raw_.set_content(to_wire_json(data), "application/json");
}

void Reply::bytes(int status, const std::string& content_type, std::string body) {
  raw_.status = status;
  raw_.set_content(std::move(body), content_type.c_str());
}

// Content-Length 0 is set explicitly because the body is cleared, not replaced through
// set_content.
void Reply::empty(int status) {
  raw_.status = status;
  raw_.body.clear();
  raw_.set_header("Content-Length", "0");
}

void Reply::header(const std::string& name, const std::string& value) { raw_.set_header(name, value); }

void Reply::stream(int status, const std::string& content_type, StreamBody body) {
  raw_.status = status;
  raw_.body.clear();
  // The server calls the provider once the headers are out; the whole body
  // is written in that one call.
  auto provider = [body = std::move(body)](size_t, httplib::DataSink& sink) {
    // The offset is ignored because the whole body is written in this single call.
    ChunkWriter writer(sink);
    try {
      body(writer);
    } catch (const std::exception& e) {
      platform::print_error_line(std::string("[Quorvel] streamed answer failed: ") + e.what());
      return false;
    }
    // Returning false instead of calling done() leaves the answer without its proper end, so the
    // client can see it was cut short.
    if (!writer.client_present()) return false;
    sink.done();
    return true;
  };
  // HTTP/1.0 gets a provider without a length, so the body ends when the connection closes; others
  // get chunked encoding.
  if (close_delimited_)
    raw_.set_content_provider(content_type, std::move(provider));
  else
    raw_.set_chunked_content_provider(content_type, std::move(provider));
}

// ---- RouteTable -----------------------------------------------------------

namespace {

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

void answer_unmatched(const Request& request, Reply& reply) {
  if (request.method() == "OPTIONS")
    reply.empty(204);
  else
    reply.json(404, {{"error", "not found"}});
}

void RouteTable::area(Area area) { areas_.push_back(std::move(area)); }
void RouteTable::get(const std::string& path, Guard guard, Route route) {
  get_[path] = {std::move(guard), std::move(route)};
}
void RouteTable::get_with_query(const std::string& path, Guard guard, Route route) {
  get_query_[path] = {std::move(guard), std::move(route)};
}
void RouteTable::post(const std::string& path, Guard guard, Route route) {
  post_[path] = {std::move(guard), std::move(route)};
}

// The first declared area that fits wins. "/api" fits "/api" and "/api/x" but not "/apix", because
// the path must equal the prefix or start with prefix + "/".
const Area* RouteTable::area_of(const std::string& path) const {
  for (const Area& a : areas_)
    if (path == a.prefix || (path.size() > a.prefix.size() && path.rfind(a.prefix + "/", 0) == 0)) return &a;
  return nullptr;
}

// Outside loose areas the key is the target as sent, query included, so "/x?a=1" does not find a
// route at "/x". In a loose area, "/api/items//?q" becomes "/api/items". An all-slash path under
// prefix "/" empties out and falls back to the prefix.
std::string RouteTable::key_of(const std::string& target) const {
  const Area* area = area_of(path_of(target));
  if (!area || !area->loose_paths) return target;
  std::string key = path_of(target);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key.empty() ? area->prefix : key;
}

// An exact or loose key match is tried before the query-reading routes. The query-reading routes
// are looked up by the bare path, with no trailing slashes stripped.
const RouteTable::Entry* RouteTable::find_get(const std::string& target) const {
  if (auto it = get_.find(key_of(target)); it != get_.end()) return &it->second;
  if (auto it = get_query_.find(path_of(target)); it != get_query_.end()) return &it->second;
  return nullptr;
}

// Each map is in key order; any method other than GET or POST gives an empty list.
std::vector<std::string> RouteTable::paths(const std::string& method) const {
  std::vector<std::string> out;
  auto add = [&out](const std::map<std::string, Entry>& routes) {
    for (const auto& [path, entry] : routes) out.push_back(path);
  };
  if (method == "GET") {
    add(get_);
    add(get_query_);
  }
  if (method == "POST") add(post_);
  return out;
}

const RouteTable::Entry* RouteTable::find_post(const std::string& target) const {
  auto it = post_.find(key_of(target));
  return it == post_.end() ? nullptr : &it->second;
}

// ---- HttpServer -----------------------------------------------------------

namespace {

using HandlerResponse = httplib::Server::HandlerResponse;

// httplib's Post takes a regular expression, so each path's special characters are escaped to
// match it literally.
std::string regex_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::strchr(".^$|()[]{}*+?\\", c)) out += '\\';
    out += c;
  }
  return out;
}

std::string error_text(int status) {
  switch (status) {
    case 400: return "bad request";
    case 413: return "request body too large";
    case 408: return "request head took too long";
    case 414: return "request target too long";
    case 405: return "method not allowed";
    case 416: return "unreadable Range header";
    case 431: return "request headers too large";
    case 404: return "not found";
    default: return "request failed";
  }
}

// Any other method is answered 405 with an Allow header in dispatch.
bool served_method(const std::string& m) { return m == "GET" || m == "POST" || m == "OPTIONS"; }

}  // namespace

json HttpServer::error_body(int status, const std::string& target) const {
  if (const Area* area = routes_->area_of(path_of(target)); area && area->errors)
    return area->errors(status, error_text(status));
  return {{"error", error_text(status)}};
}

HttpServer::HttpServer(std::shared_ptr<const RouteTable> routes) : routes_(std::move(routes)) {
  // A head refused before anything is parsed; its target is known only by
  // the start of its request line.
  server_ = std::make_unique<GuardedServer>([this](int status, std::string_view line_start) {
    // For "GET /v1/x?y HTTP/1.1", the target starts after the first space and ends at the next
    // space or CR, giving "/v1/x?y". Without a space, find gives npos, npos + 1 wraps to 0, and
    // the target starts at the beginning.
    std::string_view target = line_start.substr(std::min(line_start.size(), line_start.find(' ') + 1));
    target = target.substr(0, target.find_first_of(" \r"));
    return ErrorBody{"application/json", to_wire_json(error_body(status, std::string(target)))};
  });
  auto& s = *server_;
  // One request per connection, as the head deadline and connection cap assume.
  s.set_keep_alive_max_count(1);
  // A second service on the same port must fail to bind, so no SO_REUSEPORT.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A body past this limit is cut by the server, which sets status 413.
  s.set_payload_max_length(MAX_REQUEST_BODY_BYTES);
  s.set_read_timeout(std::chrono::seconds(5));

  // Every request passes here before httplib's own routing. Only matched, admitted POSTs are left
  // Unhandled; httplib's routing then finds their Post handler.
  s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Which Host a request names must not depend on which copy is read.
    if (req.get_header_value_count("Host") > 1) {
      Reply(res).json(400, error_body(400, req.target));
      return HandlerResponse::Handled;
    }
    // POST routes need their body: refuse what the route's guard refuses
    // and check the announced length first (so a wrong one is refused
    // without waiting for bytes), let the server read it, then dispatch
    // from the route's own handler.
    if (req.method == "POST") {
      if (const RouteTable::Entry* route = routes_->find_post(req.target)) {
        const Area* area = routes_->area_of(path_of(req.target));
        // A route that reads its own body checks the announced length
        // itself, after its guard, and answers both in its area's form.
        if (area && area->route_reads_body) return HandlerResponse::Unhandled;
        Request request(req);
        Reply reply(res, req.version == "HTTP/1.0");
        if (route->guard && !route->guard(request, reply)) return HandlerResponse::Handled;
        if (req.has_header("Content-Length")) {
          const std::optional<std::uint64_t> length = parse_content_length(req.get_header_value("Content-Length"));
          if (!length) {
            reply.json(400, {{"error", "invalid Content-Length"}});
            return HandlerResponse::Handled;
          }
          if (*length > MAX_REQUEST_BODY_BYTES) {
            reply.json(413, {{"error", "request body too large"}});
            return HandlerResponse::Handled;
          }
        }
        // Unhandled lets httplib route the POST to on_post, which reads the body through the
        // content reader.
        return HandlerResponse::Unhandled;
      }
    }
    // GET, OPTIONS, other methods and unmatched POSTs are all answered here, never by httplib's
    // routing.
    dispatch(req, res, false);
    return HandlerResponse::Handled;
  });

  // Every POST body is read through the reader, by the frame or by the
  // route, so that a body that ends early or passes the limit is told
  // apart from one that is not JSON.
  auto on_post = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
    // The reader only gathers bytes; dispatch or the route decides when to call it and what a
    // short or oversized body means.
    dispatch(req, res, true, [&read, &res](std::string& body) {
      const bool whole = read([&body](const char* data, size_t n) {
        body.append(data, n);
        return true;
      });
      // The server stops a chunked body at its payload limit and says so
      // by the answer's status.
      if (whole) return Request::BodyRead::Complete;
      return res.status == 413 ? Request::BodyRead::TooLarge : Request::BodyRead::Short;
    });
  };
  for (const auto& [path, route] : routes_->post_routes()) {
    const Area* area = routes_->area_of(path);
    // Paths matched loosely match with trailing slashes too.
    s.Post(regex_escape(path) + (area && area->loose_paths ? "/*" : ""), on_post);
  }

  // Errors the server answers itself (body too large, bad request line)
  // get a JSON body like every other answer.
  s.set_error_handler(httplib::Server::HandlerWithResponse([this](const httplib::Request& req, httplib::Response& res) {
    // An answer that already has a body, a stream or status 204 is left as it is.
    if (!res.body.empty() || res.content_provider_ || res.status == 204) return HandlerResponse::Unhandled;
    Reply(res).json(res.status, error_body(res.status, req.target));
    return HandlerResponse::Handled;
  }));

  s.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    platform::print_line("[HTTP] \"" + req.method + " " + req.target + " " + req.version + "\" " +
                         std::to_string(res.status) + " -");
  });
}

HttpServer::~HttpServer() = default;

// errno is cleared first, so a failure that sets none is reported as EADDRINUSE.
std::error_code HttpServer::bind(const std::string& host, int port) {
  errno = 0;
  if (server_->bind_to_port(host, port)) return {};
  int err = errno ? errno : EADDRINUSE;
  return {err, std::generic_category()};
}

bool HttpServer::serve() { return server_->listen_after_bind(); }

void HttpServer::stop() { server_->stop(); }

void HttpServer::dispatch(const httplib::Request& raw, httplib::Response& res, bool body_read,
                          std::function<Request::BodyRead(std::string&)> body_reader) {
  Request req(raw);
  if (body_reader) req.set_body_reader(std::move(body_reader));
  Reply reply(res, raw.version == "HTTP/1.0");
  const std::string path = req.path();
  try {
    // Checked before the route lookup, so even an unknown path gets 405 for an unserved method.
    if (!served_method(raw.method)) {
      reply.header("Allow", "GET, POST, OPTIONS");
      reply.json(405, error_body(405, raw.target));
      return;
    }
    const RouteTable::Entry* route = raw.method == "GET"    ? routes_->find_get(raw.target)
                                     : raw.method == "POST" ? routes_->find_post(raw.target)
                                                            : nullptr;
    const Area* area = routes_->area_of(path);
    if (!route) {
      if (area && area->unmatched)
        area->unmatched(req, reply);
      else
        answer_unmatched(req, reply);
      return;
    }
    // A guard that refuses has already written its own answer.
    if (route->guard && !route->guard(req, reply)) return;
    // Only a body that came through the content reader is read here; a route in a route_reads_body
    // area reads its own through raw_body().
    if (body_read && !(area && area->route_reads_body)) {
      const std::string& text = req.raw_body();
      if (req.body_too_large()) {
        reply.json(413, {{"error", error_text(413)}});
        return;
      }
      if (!req.body_complete()) {
        reply.json(400, {{"error", "request body ended early"}});
        return;
      }
      json body = json::object();
      try {
        // An empty body stays {}, so a POST with no body reaches the route as an empty object.
        if (!text.empty()) body = platform::parse_bounded_json(text);
      } catch (const platform::TooDeep&) {
        reply.json(400, {{"error", "request body is nested too deeply"}});
        return;
      } catch (const json::exception&) {
        reply.json(400, {{"error", "request body is not valid JSON"}});
        return;
      }
      // Valid JSON that is an array, number or string is still refused.
      if (!body.is_object()) {
        reply.json(400, {{"error", "request body must be a JSON object"}});
        return;
      }
      req.set_body(std::move(body));
    }
    route->run(req, reply);
  } catch (const engine::RoleRefused& e) {
    // The response is reset so a status, headers or content provider set before the throw are
    // discarded.
    res = httplib::Response();
    Reply(res).json(400, {{"error", e.what()}});
  } catch (const platform::UnreadableFile& e) {
    // The file is left as it was and nothing was written: the same request
    // may well succeed in a moment.
    platform::print_error_line("[Quorvel] " + raw.method + " " + raw.target + " failed: " + e.what());
    // 503 rather than 500 because the request can be repeated once the file reads again.
    res = httplib::Response();
    Reply(res).json(503, {{"error", std::string(e.what()) + ". Nothing was changed; try again in a moment."}});
  } catch (const std::exception& e) {
    platform::print_error_line("[Quorvel] " + raw.method + " " + raw.target + " failed: " + e.what());
    res = httplib::Response();
    Reply(res).json(500, {{"error", "internal error"}});
  }
}

}  // namespace quorvel::service
