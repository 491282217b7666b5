#pragma once
// A stand-in for the web on a free 127.0.0.1 port: it answers each path as
// the test says and records every request it was sent. Serves as a search
// provider and as the pages search results name.

#include <cpp-httplib/httplib.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quorvel::engine::test {

// How a path is answered.
struct Page {
  int status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::string location;  // sent as Location (a redirect) when not empty
  std::chrono::milliseconds stall{0};  // silence before the answer
};

// One request as the stand-in saw it.
struct Seen {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> query;  // decoded
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (httplib::detail::case_ignore::equal(n, name)) return v;
    }
    return "<absent>";
  }
};

class FakeWeb {
 public:
  FakeWeb() {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      Page page;
      {
        std::lock_guard lock(mutex_);
        Seen seen{req.method, req.path, {}, {}, req.body};
        for (const auto& [k, v] : req.params) seen.query.emplace(k, v);
        for (const auto& [k, v] : req.headers) seen.headers.emplace(k, v);
        seen_.push_back(std::move(seen));
        const auto it = pages_.find(req.path);
        page = it != pages_.end() ? it->second : Page{404, "text/plain", "not here", "", {}};
      }
      std::this_thread::sleep_for(page.stall);
      res.status = page.status;
      if (!page.location.empty()) res.set_header("Location", page.location);
      res.body = page.body;
      res.set_header("Content-Type", page.content_type);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~FakeWeb() {
    server_.stop();
    thread_.join();
  }
  FakeWeb(const FakeWeb&) = delete;
  FakeWeb& operator=(const FakeWeb&) = delete;

  int port() const { return port_; }
  // "127.0.0.1:port", as the page-address test setting names it.
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // "http://127.0.0.1:port" followed by `path`.
  std::string url(const std::string& path = "") const { return "http://" + address() + path; }

  void serve(const std::string& path, Page page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  void forget() {
    std::lock_guard lock(mutex_);
    seen_.clear();
  }

 private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  std::map<std::string, Page> pages_;
  std::vector<Seen> seen_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quorvel::engine::test
