// A bounded soak of the real executable on loopback: many clients at once
// across two roles, on the internal API's turns (streamed NDJSON and whole)
// and the public API's chat completions (server-sent events and whole),
// some dropping their connection part-way through a stream. Every request
// must be answered, or cut by its own client; the run must end within its
// bound; afterwards the service answers, and its threads, open files and
// memory are back to where they were before the load.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "service/chunked_body.h"
#include "support/http_probe.h"
#include "support/open_connection.h"
#include "support/service_process.h"
#include "support/soak_scale.h"
#include "support/temp_dir.h"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Two roles, each with a model of its own.
struct RoleModel {
  std::string role, model;
};
const RoleModel ROLES[] = {{"default", "tiny-dense.gguf"}, {"assistant", "tiny-moe.gguf"}};

// What the resident memory may exceed its level by after the load. The
// level is taken after the same load has run once and the roles'
// conversations (which grow with the work by design) were cleared, so what
// remains is the allocator's own give and take: measured within 1 MB in the
// short form and 2 MB in the long one. A leak of a few kilobytes per
// request would pass this bound in the short form but not in the long one,
// which is why the figure half-way through is reported too.
constexpr long RSS_TOLERANCE = 16L * 1024 * 1024;

enum class Kind { internal_stream, internal_whole, public_stream, public_whole };

struct Counts {
  std::atomic<int> answered{0}, dropped{0}, failed{0};
};

struct ProcessFigures {
  int threads = 0, files = 0;
  long rss = 0;  // bytes
};

int entries_in(const fs::path& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++n;
  return n;
}

ProcessFigures figures_of(int pid) {
  const fs::path proc = "/proc/" + std::to_string(pid);
  ProcessFigures f;
  f.threads = entries_in(proc / "task");
  f.files = entries_in(proc / "fd");
  const std::string status = read_text(proc / "status");
  const std::size_t at = status.find("VmRSS:");
  if (at != std::string::npos) f.rss = std::stol(status.substr(at + 6)) * 1024;
  return f;
}

std::string mb(long bytes) { return std::to_string(bytes / (1024 * 1024)) + " MB"; }

class LoadSoak : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home_ / "models");
    fs::create_directories(home_ / "data");
    for (const RoleModel& r : ROLES)
      fs::copy_file(fs::path(QUORVEL_TEST_MODELS_DIR) / r.model, home_ / "models" / r.model);
    write_text(home_ / "data" / "config.json",
               json{{"models_dir", (home_ / "models").string()}, {"away_mode", false}}.dump(2));
    port_ = free_port();
    service_ = std::make_unique<ServiceProcess>(QUORVEL_EXE, std::vector<std::string>{"--server"},
                                                service_env(home_, port_));
    ASSERT_TRUE(service_->wait_ready(port_)) << service_->output();
    token_ = json::parse(read_text(home_ / "data" / "config.json")).value("api_token", "");
    ASSERT_FALSE(token_.empty());
    for (const RoleModel& r : ROLES) {
      HttpAnswer a = request(port_, "POST", "/api/roles/load", "", json{{"role", r.role}, {"model", r.model}}.dump());
      ASSERT_EQ(a.status, 200) << a.body;
      ASSERT_NE(a.body.find("\"ok\": true"), std::string::npos) << a.body;
    }
  }

  // The raw request of one kind for one role; the answer may take long
  // when many clients wait on the same role.
  std::string raw_request(Kind kind, const RoleModel& r, int n) const {
    const bool stream = kind == Kind::internal_stream || kind == Kind::public_stream;
    std::string target, headers, body;
    if (kind == Kind::internal_stream || kind == Kind::internal_whole) {
      target = "/api/generate";
      body = json{{"prompt", "load " + std::to_string(n)}, {"role", r.role}, {"stream", stream}, {"max_tokens", 6}}
                 .dump();
    } else {
      target = "/v1/chat/completions";
      headers = "Authorization: Bearer " + token_ + "\r\n";
      body = json{{"model", r.model},
                  {"role", r.role},
                  {"messages", json::array({{{"role", "user"}, {"content", "load " + std::to_string(n)}}})},
                  {"max_tokens", 6},
                  {"stream", stream}}
                 .dump();
    }
    return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + headers +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  // True when the answer is whole and of its kind.
  static bool answered_whole(Kind kind, const HttpAnswer& a) {
    if (a.status != 200) return false;
    switch (kind) {
      case Kind::internal_stream: {
        std::optional<std::string> payload = dechunk(a.body);
        return payload && payload->find("\"done\": true") != std::string::npos;
      }
      case Kind::internal_whole:
        return json::parse(a.body, nullptr, false).contains("response");
      case Kind::public_stream: {
        std::optional<std::string> payload = dechunk(a.body);
        return payload && payload->find("data: [DONE]\n\n") != std::string::npos;
      }
      case Kind::public_whole:
        return json::parse(a.body, nullptr, false).contains("choices");
    }
    return false;
  }

  // One request; a stream is dropped after its first piece when `drop`.
  void one_request(Kind kind, const RoleModel& r, int n, bool drop, Counts& counts) {
    const std::string raw = raw_request(kind, r, n);
    if (drop) {
      OpenConnection c(port_, raw);
      const std::string first_piece = kind == Kind::internal_stream ? "\"token\"" : "data: ";
      if (c.read_until(first_piece, 1, 120s)) {
        c.close();
        ++counts.dropped;
      } else {
        ADD_FAILURE() << "no first piece: " << c.received().substr(0, 300);
        ++counts.failed;
      }
      return;
    }
    HttpAnswer a = send_raw(port_, raw, 120000);
    if (answered_whole(kind, a)) {
      ++counts.answered;
    } else {
      ADD_FAILURE() << "request " << n << " of kind " << static_cast<int>(kind) << " on " << r.role
                    << ": status " << a.status << ", " << a.body.substr(0, 300);
      ++counts.failed;
    }
  }

  // Waits until the service's threads and open files are back at `level`
  // (connections end on threads of their own, a moment after their answer).
  ProcessFigures settled(const ProcessFigures& level, std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    ProcessFigures now = figures_of(service_->pid());
    while (std::chrono::steady_clock::now() < end && (now.threads > level.threads || now.files > level.files)) {
      std::this_thread::sleep_for(100ms);
      now = figures_of(service_->pid());
    }
    return now;
  }

  // `clients` clients at once, each making `per_client` requests of random
  // kinds on random roles, a third of the streams dropped after their
  // first piece. False when they have not all finished within `bound` (a
  // deadlock or a stuck request); the service is then killed, which ends
  // every request.
  bool run_clients(int clients, int per_client, unsigned seed, Counts& counts, std::chrono::seconds bound) {
    std::atomic<int> finished{0};
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        std::mt19937 rng(seed + static_cast<unsigned>(c));
        for (int i = 0; i < per_client; ++i) {
          const Kind kind = static_cast<Kind>(rng() % 4);
          const bool stream = kind == Kind::internal_stream || kind == Kind::public_stream;
          one_request(kind, ROLES[rng() % 2], c * 1000 + i, stream && rng() % 3 == 0, counts);
        }
        ++finished;
      });
    while (finished < clients && std::chrono::steady_clock::now() - began < bound) std::this_thread::sleep_for(50ms);
    const bool in_time = finished == clients;
    EXPECT_TRUE(in_time) << "only " << finished << " of " << clients << " clients finished within " << bound.count()
                         << " s";
    if (!in_time) service_.reset();
    for (std::thread& t : threads) t.join();
    return in_time;
  }

  // The figures once the thread and file counts hold still for a moment.
  ProcessFigures steady(std::chrono::seconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    ProcessFigures last = figures_of(service_->pid());
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(300ms);
      const ProcessFigures now = figures_of(service_->pid());
      if (now.threads == last.threads && now.files == last.files) return now;
      last = now;
    }
    return last;
  }

  TempDir home_;
  // The conversations the interactive turns left in the roles, which grow
  // with the work by design.
  void clear_conversations() {
    for (const RoleModel& r : ROLES)
      ASSERT_EQ(request(port_, "POST", "/api/reset", "", json{{"role", r.role}}.dump()).status, 200);
  }

  int port_ = 0;
  std::string token_;
  std::unique_ptr<ServiceProcess> service_;
};

TEST_F(LoadSoak, ManyClientsAcrossTwoRolesLeaveTheServiceAsTheyFoundIt) {
  const int clients = soak_figure("QUORVEL_SOAK_CLIENTS", 8);
  const int per_client = soak_figure("QUORVEL_SOAK_REQUESTS", 6);
  const auto bound = std::chrono::seconds(soak_figure("QUORVEL_SOAK_BOUND_S", 240));
  const unsigned seed = std::random_device{}();

  // The same load once first, so that what it sets up for good (compute
  // threads, the allocator's arenas of as many threads at once, blocks the
  // allocator keeps for reuse) is in the level; the roles' conversations
  // are then cleared, so the run starts them afresh.
  Counts warm;
  ASSERT_TRUE(run_clients(clients, per_client, seed, warm, bound));
  ASSERT_EQ(warm.failed, 0);
  clear_conversations();
  const ProcessFigures before = steady(10s);

  // In two halves, to see whether memory keeps growing with the work.
  Counts counts;
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(run_clients(clients, per_client / 2, seed + 7919, counts, bound));
  const ProcessFigures half = steady(10s);
  ASSERT_TRUE(run_clients(clients, per_client - per_client / 2, seed + 7927, counts, bound));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();

  EXPECT_EQ(counts.failed, 0);
  EXPECT_EQ(counts.answered + counts.dropped, clients * per_client);
  for (const RoleModel& r : ROLES) {
    Counts after;
    one_request(Kind::internal_whole, r, -1, false, after);
    one_request(Kind::public_whole, r, -1, false, after);
    EXPECT_EQ(after.answered, 2) << "the service answers on " << r.role << " after the load";
  }
  clear_conversations();
  const ProcessFigures after = settled(before, 15s);
  EXPECT_LE(after.threads, before.threads);
  EXPECT_LE(after.files, before.files);
  EXPECT_LE(after.rss, before.rss + RSS_TOLERANCE);
  std::cout << "[load soak] seed " << seed << ": " << clients << " clients, " << clients * per_client
            << " requests, " << counts.answered << " answered, " << counts.dropped << " dropped mid-stream, "
            << counts.failed << " failed, " << seconds << " s; threads " << before.threads << " -> " << after.threads
            << ", open files " << before.files << " -> " << after.files << ", resident " << mb(before.rss) << " -> "
            << mb(half.rss) << " half-way -> " << mb(after.rss) << "\n";
}

}  // namespace
}  // namespace quorvel::test
