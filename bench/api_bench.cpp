// api_bench: what a client of the public API feels, measured the same way on
// our service and on llama.cpp's own llama-server: one streamed
// /v1/chat/completions after another, alternating between the two so that
// both see the same machine load. Two phases:
// - short questions that share their start with the one before (the start
//   is evaluated already): the first piece of text, from the moment the
//   request is sent, and the generation rate after it; then the same
//   question again, its prompt held whole: the first piece of text;
// - long prompts (about 600 tokens) that no cache holds: prompt evaluation
//   tokens/s, the prompt's tokens over the time to the first piece.
// It prints both servers' figures side by side with their ratio.
//
// usage: api_bench --ours BASE --key TOKEN --theirs BASE --model NAME
//                  [--tokens N] [--reps N] [--prompt-reps N] [--warmup N] [--pause-ms N]
// BASE is "http://127.0.0.1:PORT"; NAME is the model as our service lists it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

struct Options {
  std::string ours, key, theirs, model;
  int tokens = 128;
  int reps = 5;
  int prompt_reps = 5;
  int warmup = 1;
  int pause_ms = 500;
};

// One streamed answer as the client saw it.
struct Sample {
  double ttft_ms = 0;      // request sent to first piece of text
  double gen_tps = 0;      // tokens after the first, per second of streaming
  long long tokens = 0;    // as the server counted them (pieces when it did not say)
  long long prompt_tokens = 0;  // as the server counted them (0 when it did not say)
  long long pieces = 0;    // events that carried text
  bool cut_short = false;  // an error event came after the text (no token count then)
  bool no_text = false;    // an error event came before any text: nothing to time
};

int port_of(const std::string& base) {
  const std::size_t colon = base.rfind(':');
  if (base.rfind("http://", 0) != 0 || colon == std::string::npos || colon < 7)
    throw std::runtime_error("not an http://host:port base: " + base);
  return std::atoi(base.c_str() + colon + 1);
}

int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::runtime_error("cannot connect to port " + std::to_string(port));
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads a streamed answer, handing each server-sent event's data to `on_data`
// with the time its last byte arrived.
class EventReader {
 public:
  template <typename F>
  void feed(const char* data, std::size_t n, Clock::time_point at, F&& on_data) {
    raw_.append(data, n);
    if (!head_done_) {
      const std::size_t end = raw_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      const std::string head = raw_.substr(0, end);
      status_ = std::atoi(head.c_str() + head.find(' ') + 1);
      std::string lower = head;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      chunked_ = lower.find("transfer-encoding: chunked") != std::string::npos;
      raw_.erase(0, end + 4);
      head_done_ = true;
    }
    if (chunked_) {
      for (;;) {
        const std::size_t eol = raw_.find("\r\n");
        if (eol == std::string::npos) break;
        const std::size_t size = std::strtoul(raw_.c_str(), nullptr, 16);
        if (raw_.size() < eol + 2 + size + 2) break;
        body_.append(raw_, eol + 2, size);
        raw_.erase(0, eol + 2 + size + 2);
      }
    } else {
      body_ += raw_;
      raw_.clear();
    }
    for (;;) {
      std::size_t end = body_.find("\n\n");
      if (end == std::string::npos) break;
      std::string event = body_.substr(0, end);
      body_.erase(0, end + 2);
      if (event.rfind("data: ", 0) == 0) on_data(event.substr(6), at);
    }
  }
  int status() const { return status_; }
  const std::string& leftover() const { return body_.empty() ? raw_ : body_; }

 private:
  std::string raw_, body_;
  bool head_done_ = false, chunked_ = false;
  int status_ = 0;
};

Sample stream_once(const std::string& base, const std::string& key, const std::string& body) {
  const int fd = connect_to(port_of(base));
  std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  if (!key.empty()) request += "Authorization: Bearer " + key + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;

  const Clock::time_point sent = Clock::now();
  for (std::size_t done = 0; done < request.size();) {
    ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    done += static_cast<std::size_t>(n);
  }

  EventReader reader;
  std::optional<Clock::time_point> first, last;
  Sample s;
  bool finished = false;
  std::string error;
  char buf[16384];
  while (!finished) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    reader.feed(buf, static_cast<std::size_t>(n), Clock::now(), [&](const std::string& data, Clock::time_point at) {
      if (data == "[DONE]") {
        finished = true;
        return;
      }
      json e = json::parse(data, nullptr, false);
      if (e.is_discarded()) return;
      if (e.contains("error")) error = e["error"].dump();
      if (e.contains("choices") && !e["choices"].empty()) {
        const json& delta = e["choices"][0].value("delta", json::object());
        if (delta.contains("content") && delta["content"].is_string() && !delta["content"].get<std::string>().empty()) {
          if (!first) first = at;
          last = at;
          ++s.pieces;
        }
      }
      if (e.contains("usage") && e["usage"].is_object()) {
        const json& usage = e["usage"];
        if (usage.contains("completion_tokens")) s.tokens = usage["completion_tokens"].get<long long>();
        if (usage.contains("prompt_tokens") && !usage.value("approximate", false))
          s.prompt_tokens = usage["prompt_tokens"].get<long long>();
      }
    });
  }
  ::close(fd);
  // llama-server parses a chat answer as it streams and reports an error
  // event instead of its last chunk when the text does not fit the
  // template's format, as random text cut inside a character often does.
  // What was streamed before it still times the generation; when nothing
  // was, the answer is left out.
  if (reader.status() == 200 && !first && !error.empty()) {
    s.no_text = true;
    return s;
  }
  if (reader.status() != 200 || !first)
    throw std::runtime_error(base + " answered " + std::to_string(reader.status()) + " " + error + " " +
                             reader.leftover().substr(0, 300));
  s.cut_short = !error.empty();
  if (s.tokens <= 0) s.tokens = s.pieces;
  s.ttft_ms = std::chrono::duration<double, std::milli>(*first - sent).count();
  const double streaming_s = std::chrono::duration<double>(*last - *first).count();
  s.gen_tps = (s.tokens > 1 && streaming_s > 0) ? static_cast<double>(s.tokens - 1) / streaming_s : 0;
  return s;
}

json chat_body(const Options& o, json messages, int max_tokens, double temperature = 0.7) {
  return {{"model", o.model},
          {"messages", std::move(messages)},
          {"max_tokens", max_tokens},
          {"temperature", temperature},
          {"top_p", 0.9},
          {"top_k", 40},
          {"repeat_penalty", 1.1},
          {"stream", true},
          {"stream_options", {{"include_usage", true}}}};
}

// A different question for each `rep`, so every answer evaluates most of its
// prompt (both servers keep the shared system part). Asked again, the whole
// prompt is held already; greedy then, so both servers draw the same first
// token.
std::string request_body(const Options& o, int rep, bool again = false) {
  json messages = json::array({{{"role", "system"}, {"content", "You are a helpful assistant."}},
                               {{"role", "user"},
                                {"content", "Question " + std::to_string(rep) +
                                                ": tell me a long story about a lighthouse keeper "
                                                "and the ships she guides home through the storm."}}});
  return again ? chat_body(o, std::move(messages), 8, 0.0).dump() : chat_body(o, std::move(messages), o.tokens).dump();
}

// About 600 tokens of plain English that no earlier prompt begins with: the
// same sentences each time, so the same number of tokens, in an order of
// their own for each `rep`, after a line that names it. Greedy, so that both
// servers draw the same first tokens.
std::string long_prompt_body(const Options& o, int rep) {
  static const char* const sentences[] = {
      "The harbour master counted the boats as they came in before the evening tide.",
      "A narrow road climbs from the village to the old stone chapel on the hill.",
      "Every winter the river freezes along its banks but keeps running in the middle.",
      "She kept a notebook of the birds that rested on the lighthouse gallery.",
      "The baker opens at five, and by six the queue reaches the corner of the square.",
      "Fishermen mend their nets on the quay while gulls wait for the scraps.",
      "In the library the clocks are wound every Sunday by the same old caretaker.",
      "When the fog rolls in, the foghorn sounds twice a minute until it clears.",
      "The market sells apples, cheese, wool and honey from the farms upriver.",
      "Children race paper boats along the gutter after every summer storm.",
      "A ferry crosses to the island three times a day, weather permitting.",
      "The schoolteacher walks the coastal path each morning with her dog.",
      "Old maps of the bay show a sandbank that has long since washed away.",
      "At the inn, travellers trade news of the roads and the price of grain.",
      "The blacksmith's forge glows late into the night before market days.",
      "Lanterns hang from the bridge during the festival at the end of autumn.",
  };
  constexpr int n = static_cast<int>(sizeof sentences / sizeof *sentences);
  constexpr int copies = 2;
  std::vector<int> order;
  for (int i = 0; i < copies * n; ++i) order.push_back(i % n);
  std::mt19937 shuffle(static_cast<unsigned>(rep) * 7919u + 17u);
  std::shuffle(order.begin(), order.end(), shuffle);
  std::string text = "Reading " + std::to_string(rep) + " of the village notes. Summarise them in one line.\n";
  for (int i : order) {
    text += sentences[i];
    text += ' ';
  }
  return chat_body(o, json::array({{{"role", "user"}, {"content", text}}}), 8, 0.0).dump();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error("missing value for " + a);
      return argv[++i];
    };
    if (a == "--ours") o.ours = next();
    else if (a == "--key") o.key = next();
    else if (a == "--theirs") o.theirs = next();
    else if (a == "--model") o.model = next();
    else if (a == "--tokens") o.tokens = std::atoi(next().c_str());
    else if (a == "--reps") o.reps = std::atoi(next().c_str());
    else if (a == "--prompt-reps") o.prompt_reps = std::atoi(next().c_str());
    else if (a == "--warmup") o.warmup = std::atoi(next().c_str());
    else if (a == "--pause-ms") o.pause_ms = std::atoi(next().c_str());
    else throw std::runtime_error("unknown option " + a);
  }
  if (o.ours.empty() || o.theirs.empty() || o.model.empty()) throw std::runtime_error("need --ours, --theirs, --model");
  return o;
}

// One request body sent to both servers, the side that goes first
// alternating from one call to the next so that neither always follows the
// other; the pause lets the machine settle between requests.
struct Pair {
  Sample ours, theirs;
  bool timed() const { return !ours.no_text && !theirs.no_text; }
};

Pair both(const Options& o, const std::string& body, int turn) {
  Pair p;
  for (int side = 0; side < 2; ++side) {
    if ((side == 0) == (turn % 2 == 0))
      p.ours = stream_once(o.ours, o.key, body);
    else
      p.theirs = stream_once(o.theirs, "", body);
    std::this_thread::sleep_for(std::chrono::milliseconds(o.pause_ms));
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);

    // Short questions whose start the servers hold already.
    std::vector<double> our_ttft, their_ttft, our_tps, their_tps, tps_ratios;
    std::vector<double> our_cached, their_cached, cached_gaps;
    long long our_tokens = 0, their_tokens = 0;
    int cut_short = 0, left_out = 0;
    for (int rep = -o.warmup; rep < o.reps; ++rep) {
      const Pair p = both(o, request_body(o, rep + o.warmup), rep);
      const Pair again = both(o, request_body(o, rep + o.warmup, true), rep + 1);
      if (rep < 0) continue;
      if (!p.timed() || !again.timed()) {
        ++left_out;
        continue;
      }
      our_ttft.push_back(p.ours.ttft_ms);
      their_ttft.push_back(p.theirs.ttft_ms);
      our_tps.push_back(p.ours.gen_tps);
      their_tps.push_back(p.theirs.gen_tps);
      tps_ratios.push_back(p.theirs.gen_tps > 0 ? p.ours.gen_tps / p.theirs.gen_tps : 0);
      our_cached.push_back(again.ours.ttft_ms);
      their_cached.push_back(again.theirs.ttft_ms);
      cached_gaps.push_back(again.ours.ttft_ms - again.theirs.ttft_ms);
      cut_short += p.ours.cut_short + p.theirs.cut_short;
      our_tokens = p.ours.tokens;
      their_tokens = p.theirs.tokens;
      std::printf("rep %d: ours %.1f ms first piece (%.1f ms held), %.2f t/s (%lld tokens); "
                  "llama-server %.1f ms (%.1f ms held), %.2f t/s (%lld tokens)\n",
                  rep + 1, p.ours.ttft_ms, again.ours.ttft_ms, p.ours.gen_tps, p.ours.tokens, p.theirs.ttft_ms,
                  again.theirs.ttft_ms, p.theirs.gen_tps, p.theirs.tokens);
      std::fflush(stdout);
    }

    if (our_tps.empty()) throw std::runtime_error("no answer pair could be timed");

    // Long prompts that no cache holds. Both servers see the same text in
    // the same template; llama-server's exact count of its tokens serves
    // for both. The first pair only warms up.
    std::vector<double> our_pp_ms, their_pp_ms, pp_ratios;
    long long pp_tokens = 0;
    for (int rep = -o.warmup; rep < o.prompt_reps; ++rep) {
      const Pair p = both(o, long_prompt_body(o, rep + o.warmup), rep);
      // llama-server leaves out its usage record when it ends an answer with
      // an error event; every long prompt has the same number of tokens.
      if (p.theirs.prompt_tokens > 0) pp_tokens = p.theirs.prompt_tokens;
      if (rep < 0) continue;
      if (!p.timed()) {
        ++left_out;
        continue;
      }
      our_pp_ms.push_back(p.ours.ttft_ms);
      their_pp_ms.push_back(p.theirs.ttft_ms);
      pp_ratios.push_back(p.theirs.ttft_ms / p.ours.ttft_ms);
      std::printf("prompt %d: ours %.1f ms to the first piece, llama-server %.1f ms\n", rep + 1, p.ours.ttft_ms,
                  p.theirs.ttft_ms);
      std::fflush(stdout);
    }
    if (!pp_ratios.empty() && pp_tokens <= 0) throw std::runtime_error("llama-server did not count the prompt's tokens");
    std::vector<double> our_pp, their_pp;
    for (double ms : our_pp_ms) our_pp.push_back(static_cast<double>(pp_tokens) * 1000.0 / ms);
    for (double ms : their_pp_ms) their_pp.push_back(static_cast<double>(pp_tokens) * 1000.0 / ms);

    const double tps_ratio = median(tps_ratios);
    const double pp_ratio = median(pp_ratios);
    const double ttft_gap = median(cached_gaps);

    std::printf("\n%-30s %14s %14s %16s\n", "streamed chat completion", "ours", "llama-server", "paired median");
    std::printf("%-30s %14.2f %14.2f %16.3f\n", "generation t/s, median", median(our_tps), median(their_tps),
                tps_ratio);
    std::printf("%-30s %14.2f %14.2f\n", "generation t/s, best", *std::max_element(our_tps.begin(), our_tps.end()),
                *std::max_element(their_tps.begin(), their_tps.end()));
    std::printf("%-30s %14.1f %14.1f\n", "first token ms, new question", median(our_ttft), median(their_ttft));
    std::printf("%-30s %14.1f %14.1f %+13.1f ms\n", "first token ms, held prompt", median(our_cached),
                median(their_cached), ttft_gap);
    std::printf("%-30s %14.1f %14.1f\n", "  best", *std::min_element(our_cached.begin(), our_cached.end()),
                *std::min_element(their_cached.begin(), their_cached.end()));
    if (!pp_ratios.empty()) {
      std::printf("%-30s %14.1f %14.1f %16.3f\n", "prompt eval t/s, median", median(our_pp), median(their_pp),
                  pp_ratio);
      std::printf("%-30s %14.1f %14.1f\n", "prompt eval t/s, best", *std::max_element(our_pp.begin(), our_pp.end()),
                  *std::max_element(their_pp.begin(), their_pp.end()));
    }
    std::printf("%-30s %14lld %14lld\n", "tokens per answer, last", our_tokens, their_tokens);
    if (cut_short > 0)
      std::printf("(%d answer(s) ended with an error event after their text; counted by streamed pieces)\n",
                  cut_short);
    if (left_out > 0) std::printf("(%d pair(s) left out: an answer ended with an error event before any text)\n", left_out);
    std::printf("\ngeneration ratio %.3f (median of pairs): %s the target of 0.97\n", tps_ratio,
                tps_ratio >= 0.97 ? "meets" : "BELOW");
    std::printf("first token on a held prompt: ours %+.1f ms against theirs (median of pairs): %s the target of 5 ms\n",
                ttft_gap, ttft_gap <= 5.0 ? "meets" : "MISSES");
    if (!pp_ratios.empty())
      std::printf("prompt evaluation ratio %.3f on %lld tokens (median of pairs): %s the target of 0.97\n", pp_ratio,
                  pp_tokens, pp_ratio >= 0.97 ? "meets" : "BELOW");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "api_bench: %s\n", e.what());
    return 1;
  }
}
