// The cloud client against a stand-in provider on 127.0.0.1: what each
// provider is sent, how a streamed answer is read, how failures surface,
// and a turn of the engine answered by the provider.

#include "engine/cloud.h"

#include <gtest/gtest.h>

#include <cpp-httplib/httplib.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/cloud_providers.h"
#include "engine/cloud_request.h"
#include "engine/cloud_turn.h"
#include "engine/quorvel_engine.h"
#include "engine/turn_failure.h"
#include "engine_fixture.h"
#include "persistence/settings.h"

namespace quorvel::engine::test {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using cloud::CloudAuthError;
using cloud::CloudError;
using cloud::CloudQuota;

// What the stand-in answers the next call with.
struct Reply {
  // HTTP status and content type sent back before the body chunks.
  int status = 200;
  std::string content_type = "text/event-stream";
  std::vector<std::string> chunks;  // sent one by one, flushed each time
  bool cut = false;                 // the connection breaks after the chunks
  // A stall longer than the client's timeouts is how the silent-provider case is made.
  std::chrono::milliseconds stall{0};  // silence after the chunks
};

// One streamed event holding a single content piece, ending in the blank line that closes an
// event.
std::string event(const std::string& piece) {
  return "data: " + json{{"choices", {{{"delta", {{"content", piece}}}}}}}.dump() + "\n\n";
}

// A provider on a free loopback port that records what it was sent.
class FakeProvider {
 public:
  FakeProvider() {
    // Any path ending in /chat/completions is answered, so each provider's base path can differ.
    server_.Post(R"(.*/chat/completions)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        path = req.path;
        // Parsed without throwing; a body that is not JSON is kept as a discarded value.
        body = json::parse(req.body, nullptr, false);
        headers.clear();
        for (const auto& [name, value] : req.headers) headers.emplace_back(name, value);
        reply = next;
      }
      res.status = reply.status;
      // The reply is captured by value, so the content provider keeps its own copy whatever next
      // becomes.
      res.set_chunked_content_provider(reply.content_type, [reply](size_t, httplib::DataSink& sink) {
        for (const std::string& chunk : reply.chunks) {
          sink.write(chunk.data(), chunk.size());
          // Pausing between writes sends the chunks separately, as a slow provider would.
          std::this_thread::sleep_for(5ms);
        }
        std::this_thread::sleep_for(reply.stall);
        // Returning false instead of calling done() ends the stream without its final chunk, which
        // the client sees as a broken connection.
        if (reply.cut) return false;
        sink.done();
        return true;
      });
    });
    // The system chooses the port on loopback; the listen loop runs on its own thread, and the
    // constructor waits until it accepts.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    server_.wait_until_ready();
  }
  ~FakeProvider() {
    // Stopping before the join ends the listen loop; joining first would wait forever.
    server_.stop();
    thread_.join();
  }

  std::string base(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns "<absent>" when the header was not sent, so tests can compare against it directly.
  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return "<absent>";
  }

  // Set by the test before each call and read by the handler.
  Reply next;
  std::string path;
  json body;
  std::vector<std::pair<std::string, std::string>> headers;

 private:
  httplib::Server server_;
  std::mutex mutex_;
  int port_ = 0;
  std::thread thread_;
};

class CloudTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    store::set(store::settings::CLOUD_BASE_OPENROUTER, fake_.base("/api/v1/"));
    store::set(store::settings::CLOUD_BASE_OPENAI, fake_.base("/v1"));
    store::set(store::settings::CLOUD_BASE_CEREBRAS, fake_.base("/v1"));
  }

  FakeProvider fake_;
};

// The accented character checks that non-ASCII text reaches the provider intact.
const std::vector<runtime::Message> HELLO{{"system", "Be brief."}, {"user", "Hello \u00e9"}};

TEST(CloudProvidersTest, ListsProvidersInOrderAndResolvesOnlyKnownOnes) {
  const nlohmann::ordered_json list = cloud::providers();
  std::vector<std::string> ids;
  for (const auto& [id, entry] : list.items()) {
    ids.push_back(id);
    EXPECT_EQ(entry.size(), 3u) << id;  // label, signup, note: no address, no key
    EXPECT_FALSE(entry.contains("base")) << id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"openrouter", "openai", "cerebras"}));
  EXPECT_TRUE(cloud::is_supported("cerebras"));
  EXPECT_FALSE(cloud::is_supported("anthropic"));
  EXPECT_FALSE(cloud::is_supported(""));
  try {
    // An unknown id throws CloudError naming it.
    cloud::chat("anthropic", "k", "m", HELLO, {});
    FAIL() << "an unknown provider was called";
  } catch (const CloudError& e) {
    EXPECT_STREQ(e.what(), "unknown provider: anthropic");
  }
}

TEST(CloudRequestTest, BodyCarriesOnlyTheValuesThatAreSetAndTheProviderTakes) {
  struct Case {
    const char* what;
    const char* provider;
    cloud::Params params;
    std::vector<std::string> keys;  // the body's keys in order
  };
  cloud::Params all;
  all.temperature = 0.2;
  all.max_tokens = 64;
  all.reasoning_effort = "low";
  all.frequency_penalty = 0.5;
  all.presence_penalty = 0.0;
  cloud::Params zero_and_empty;
  zero_and_empty.max_tokens = 0;
  zero_and_empty.reasoning_effort = "";
  // Keys that are always sent: temperature defaults to 0.7 when unset, and top_p is fixed at 0.95.
  const std::vector<std::string> base{"model", "messages", "stream", "temperature", "top_p"};
  std::vector<std::string> full = base;
  full.insert(full.end(), {"max_tokens", "reasoning_effort", "frequency_penalty", "presence_penalty"});
  // A max_tokens of 0 and an empty effort are dropped, but a presence penalty of 0.0 is kept, as
  // the full list shows. The last provider drops both penalties.
  const Case cases[] = {
      {"nothing set", "openai", {}, base},
      {"max_tokens 0 and empty effort are left out", "openai", zero_and_empty, base},
      {"everything set", "openrouter", all, full},
      {"cerebras refuses the penalties", "cerebras", all, {"model", "messages", "stream", "temperature", "top_p",
                                                         "max_tokens", "reasoning_effort"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const cloud::Request r =
        cloud::build_request(cloud::resolve(c.provider), "https://x.test/v1//", "sk-1", "m", HELLO, c.params, true);
    EXPECT_EQ(r.url, "https://x.test/v1/chat/completions");
    const nlohmann::ordered_json body = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (const auto& [k, v] : body.items()) keys.push_back(k);
    EXPECT_EQ(keys, c.keys);
    EXPECT_EQ(body["temperature"], c.params.temperature.value_or(0.7));
    EXPECT_EQ(body["top_p"], 0.95);
  }
}

TEST_F(CloudTest, EachProviderIsSentTheRequestAndStreamsItsPieces) {
  struct Case {
    const char* provider;
    const char* path;
    const char* referer;  // "<absent>" for providers without extra headers
  };
  const Case cases[] = {
      {"openrouter", "/api/v1/chat/completions", "https://quorvel.app"},
      {"openai", "/v1/chat/completions", "<absent>"},
      {"cerebras", "/v1/chat/completions", "<absent>"},
  };
  // Comments, blank and keep-alive lines, a line that is not JSON, an event
  // without content and one whose JSON is cut over two chunks: only the
  // content pieces come out, and nothing after the end marker.
  const std::string split = event("lo");
  // split.substr(0, 20) cuts the second event mid-JSON, so it must be joined with the next chunk
  // before it is parsed. The line ending in \r\n is not a data line and is ignored.
  fake_.next.chunks = {": keep-alive\n\n", event("Hel"), split.substr(0, 20), split.substr(20),
                       "data: {not json}\n", "data: {\"choices\":[{\"delta\":{}}]}\n", "event: ping\r\n",
                       "data: [DONE]\n\n", event("after the end")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    cloud::Params params;
    params.frequency_penalty = 0.3;
    std::vector<std::string> pieces;
    const std::string text = cloud::chat_stream(c.provider, "sk-secret", "some/model", HELLO, params,
                                                [&](std::string_view p) {
                                                  pieces.emplace_back(p);
                                                  return false;
                                                });
    EXPECT_EQ(text, "Hello");
    EXPECT_EQ(pieces, (std::vector<std::string>{"Hel", "lo"}));
    EXPECT_EQ(fake_.path, c.path);
    EXPECT_EQ(fake_.header("Authorization"), "Bearer sk-secret");
    // Only the first provider gets the extra referer header.
    EXPECT_EQ(fake_.header("HTTP-Referer"), c.referer);
    EXPECT_EQ(fake_.body["model"], "some/model");
    EXPECT_EQ(fake_.body["stream"], true);
    EXPECT_EQ(fake_.body["messages"][1]["content"], "Hello \u00e9");
    // The penalty set in params reaches every provider except the last.
    EXPECT_EQ(fake_.body.contains("frequency_penalty"), std::string(c.provider) != "cerebras");
  }
}

TEST_F(CloudTest, StreamStopsWhenAskedAndKeepsWhatCameWithoutAnEndMarker) {
  fake_.next.chunks = {event("one "), event("two "), event("three")};
  std::string seen;
  const std::string stopped = cloud::chat_stream("openai", "k", "m", HELLO, {}, [&](std::string_view p) {
    seen += p;
    // "one " already has 4 characters, so the first piece stops the stream and nothing more is
    // returned.
    return seen.size() >= 4;
  });
  EXPECT_EQ(stopped, "one ");
  // With no [DONE] marker, the pieces received before the stream closes are still returned.
  EXPECT_EQ(cloud::chat_stream("openai", "k", "m", HELLO, {}, [](std::string_view) { return false; }),
            "one two three");
}

TEST_F(CloudTest, WholeAnswerIsTheMessageTextOrEmpty) {
  struct Case {
    const char* what;
    std::string reply;
    std::string expected;
  };
  const Case cases[] = {
      {"message text", R"({"choices":[{"message":{"content":"Hi there"}}]})", "Hi there"},
      {"null content", R"({"choices":[{"message":{"content":null}}]})", ""},
      {"no choices", R"({"id":"x"})", ""},
      {"empty choices", R"({"choices":[]})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A plain JSON reply for the non-streamed call; absent, null or empty content all give an
    // empty string.
    fake_.next = Reply{200, "application/json", {c.reply}};
    EXPECT_EQ(cloud::chat("openrouter", "k", "m", HELLO, {}), c.expected);
    // chat() asks for a whole answer, so stream is false in the body.
    EXPECT_EQ(fake_.body["stream"], false);
  }
}

TEST_F(CloudTest, FailuresSurfaceAsTheirErrorTypeWithTheProvidersWords) {
  enum class Kind { Auth, Quota, Other };
  struct Case {
    const char* what;
    Reply reply;
    Kind kind;
    std::string message;
  };
  // Once the first byte is dropped as invalid, 290 'a' plus 10 two-byte characters make exactly
  // 300 characters, so the six trailing 'b's are cut.
  const std::string long_body = "\xff" + std::string(290, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9bbbbbb";
  // 401 and 403 become CloudAuthError, 429 becomes CloudQuota, and other statuses become plain
  // CloudError. An empty body gets a fixed sentence; otherwise the body follows, trimmed of
  // surrounding whitespace as the 401 case shows.
  const Case cases[] = {
      {"403, empty body", {403, "text/plain", {}}, Kind::Auth, "invalid or missing API key"},
      {"401 with detail", {401, "application/json", {"  {\"error\":\"bad key\"}\n"}}, Kind::Auth,
       "key rejected (HTTP 401): {\"error\":\"bad key\"}"},
      {"429, empty body", {429, "text/plain", {}}, Kind::Quota, "rate limit or quota exceeded"},
      {"429 with detail", {429, "text/plain", {"slow down"}}, Kind::Quota, "rate/quota limit (HTTP 429): slow down"},
      {"500 with text", {500, "text/plain", {"upstream exploded"}}, Kind::Other, "HTTP 500 upstream exploded"},
      {"502, empty body", {502, "text/plain", {}}, Kind::Other, "HTTP 502"},
      // 300 characters, counted as characters once the invalid byte is gone.
      {"long body is cut", {500, "text/plain", {long_body}}, Kind::Other,
       "HTTP 500 " + std::string(290, 'a') + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9"},
  };
  // Streamed and whole calls must map the same statuses to the same errors.
  for (const bool stream : {true, false}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (stream ? " (streamed)" : " (whole)"));
      fake_.next = c.reply;
      try {
        if (stream)
          cloud::chat_stream("openai", "sk-secret", "m", HELLO, {}, [](std::string_view) { return false; });
        else
          cloud::chat("openai", "sk-secret", "m", HELLO, {});
        ADD_FAILURE() << "no error";
      } catch (const CloudAuthError& e) {
        EXPECT_EQ(c.kind, Kind::Auth);
        EXPECT_EQ(e.what(), c.message);
      } catch (const CloudQuota& e) {
        EXPECT_EQ(c.kind, Kind::Quota);
        EXPECT_EQ(e.what(), c.message);
      } catch (const CloudError& e) {
        EXPECT_EQ(c.kind, Kind::Other);
        EXPECT_EQ(e.what(), c.message);
      }
    }
  }
}

// Failures after a 200 status come out as network errors, not HTTP ones.
TEST_F(CloudTest, BrokenOrSilentConnectionsAreNetworkErrorsAfterThePiecesThatCame) {
  struct Case {
    const char* what;
    Reply reply;
  };
  // The first case ends the stream abruptly; the second sends a partial piece and then stays
  // silent for 3 s, longer than the 1 s timeouts below.
  const Case cases[] = {
      {"connection cut mid-stream", {200, "text/event-stream", {event("partial")}, true}},
      {"provider falls silent", {200, "text/event-stream", {event("partial")}, false, 3s}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.next = c.reply;
    std::string seen;
    try {
      cloud::chat_stream("openai", "sk-secret", "m", HELLO, {},
                         [&](std::string_view p) {
                           seen += p;
                           return false;
                         },
                         cloud::Timeouts{1s, 1s});
      ADD_FAILURE() << "no error";
    } catch (const CloudAuthError&) {
      ADD_FAILURE() << "wrong kind";
    } catch (const CloudError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("network error: ", 0), 0u) << e.what();
      // The key must not leak into the error text.
      EXPECT_EQ(std::string(e.what()).find("sk-secret"), std::string::npos);
    }
    // Pieces delivered before the failure still reach the callback.
    EXPECT_EQ(seen, "partial");
  }
  // Nobody listening at all.
  store::set(store::settings::CLOUD_BASE_OPENAI, "http://127.0.0.1:1/v1");
  // Connecting fails outright, and this also surfaces as CloudError.
  EXPECT_THROW(cloud::chat("openai", "k", "m", HELLO, {}), CloudError);
}

// The engine's turns go to the provider only when the settings name a
// supported provider, a model and that provider's key; its failures become
// the user's sentence.
TEST_F(CloudTest, TurnsGoToTheProviderWhenItIsFullySetUp) {
  options_.turn_sources = with_cloud(nullptr);
  QuorvelEngine engine(options_);
  // Writes the four settings that decide whether a turn goes to the provider.
  const auto configure = [](bool enabled, const char* provider, const char* model, const json& keys) {
    store::set(store::settings::CLOUD_ENABLED, enabled);
    store::set(store::settings::CLOUD_PROVIDER, provider);
    store::set(store::settings::CLOUD_MODEL, model);
    store::set(std::string(store::settings::CLOUD_KEYS.key), keys);
  };
  struct Case {
    const char* what;
    bool enabled;
    const char* provider;
    const char* model;
    json keys;
    Reply reply;
    std::string expected;
  };
  const json keys{{"openai", "sk-live"}};
  const Reply answer{200, "text/event-stream", {event("Sunny"), event(" today"), "data: [DONE]\n"}};
  // Any gap in the set-up (switched off, no model, no key for the chosen provider, or an unknown
  // provider) answers "No model loaded". Provider failures come back as response text, not as
  // exceptions.
  const Case cases[] = {
      {"switched off", false, "openai", "gpt", keys, answer, "No model loaded"},
      {"no model named", true, "openai", "", keys, answer, "No model loaded"},
      {"no key for that provider", true, "openrouter", "gpt", keys, answer, "No model loaded"},
      {"unknown provider", true, "nowhere", "gpt", {{"nowhere", "k"}}, answer, "No model loaded"},
      {"fully set up", true, "openai", "gpt", keys, answer, "Sunny today"},
      {"key rejected", true, "openai", "gpt", keys, {401, "text/plain", {}}, CLOUD_KEY_REJECTED},
      {"rate limit", true, "openai", "gpt", keys, {429, "text/plain", {}}, CLOUD_RATE_LIMITED},
      {"other failure", true, "openai", "gpt", keys, {500, "text/plain", {"boom"}},
       "Cloud request failed: HTTP 500 boom"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    configure(c.enabled, c.provider, c.model, c.keys);
    fake_.next = c.reply;
    runtime::GenerateRequest r;
    r.prompt = "Weather?";
    r.system = "Be brief.";
    r.stream = true;
    // Forwarded as max_tokens in the request body, as checked below.
    r.max_tokens = 33;
    std::string streamed;
    const GenerateResponse out = engine.generate(r, [&](std::string_view piece, bool) {
      streamed += piece;
      return false;
    });
    // out.response carries either the streamed answer or the user-facing failure sentence.
    EXPECT_EQ(out.response, c.expected);
    if (c.expected == "Sunny today") {
      EXPECT_EQ(streamed, "Sunny today");
      EXPECT_EQ(fake_.header("Authorization"), "Bearer sk-live");
      EXPECT_EQ(fake_.body["model"], "gpt");
      EXPECT_EQ(fake_.body["max_tokens"], 33);
      EXPECT_EQ(fake_.body["messages"][0]["role"], "system");
      // Searched rather than compared: the system message must contain the set system text.
      EXPECT_NE(fake_.body["messages"][0]["content"].get<std::string>().find("Be brief."), std::string::npos);
      // The last message carries the user's prompt.
      EXPECT_NE(fake_.body["messages"].back()["content"].get<std::string>().find("Weather?"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quorvel::engine::test
