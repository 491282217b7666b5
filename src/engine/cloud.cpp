#include "engine/cloud.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "engine/cloud_request.h"
#include "persistence/settings.h"

namespace quorvel::engine::cloud {

namespace {

// An error body longer than this adds nothing to the 300 characters shown.
constexpr std::size_t ERROR_BODY_BYTES = 4096;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One POST under way: the reply's body goes to `on_body` while the status
// is a success, and is kept (the start of it) as the error's detail when
// not.
struct Transfer {
  CURL* curl = nullptr;
  std::function<bool(std::string_view)> on_body;  // false ends the reading
  long status = 0;
  bool ended_by_us = false;
  bool idle_too_long = false;
  std::string error_body;
  std::chrono::steady_clock::duration idle_limit{};
  std::chrono::steady_clock::time_point last_heard = std::chrono::steady_clock::now();
};

// Ends a transfer that has heard nothing for longer than its limit; curl's
// own low-speed check averages over seconds and lets a stall after a burst
// run on.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (std::chrono::steady_clock::now() - t->last_heard <= t->idle_limit) return 0;
  t->idle_too_long = true;
  return 1;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_heard = std::chrono::steady_clock::now();
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  if (t->status >= 400) {
    t->error_body.append(data, std::min(n, ERROR_BODY_BYTES - t->error_body.size()));
    if (t->error_body.size() < ERROR_BODY_BYTES) return n;
    t->ended_by_us = true;
    return 0;
  }
  if (t->on_body(std::string_view(data, n))) return n;
  t->ended_by_us = true;
  return 0;
}

// Sends `request` and passes the body of a successful reply to `on_body`.
// Throws the status's error for an HTTP failure and "network error: …" when
// the provider cannot be reached or the reply breaks off.
void post(const Request& request, std::chrono::seconds timeout, std::function<bool(std::string_view)> on_body) {
  global_init();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw CloudError("network error: could not start a connection");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& [name, value] : request.headers) {
    const std::string line = name + ": " + value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) throw CloudError("network error: out of memory");
    headers.release();
    headers.reset(grown);
  }
  Transfer t;
  t.curl = curl.get();
  t.on_body = std::move(on_body);
  char reason[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, reason);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // A wait, not a deadline: a long answer that keeps streaming is not cut.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout.count()));
  t.idle_limit = timeout;
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  const CURLcode result = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);
  if (t.status >= 400) throw_status_error(t.status, t.error_body);
  if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && t.ended_by_us)) return;
  if (t.idle_too_long) {
    throw CloudError("network error: no answer for " + std::to_string(timeout.count()) + " seconds");
  }
  throw CloudError(std::string("network error: ") + (reason[0] ? reason : curl_easy_strerror(result)));
}

std::string base_of(const Provider& provider) { return store::read(*provider.base); }

}  // namespace

std::string chat_stream(std::string_view provider, const std::string& key, const std::string& model,
                        const std::vector<runtime::Message>& messages, const Params& params, const OnPiece& on_piece,
                        const Timeouts& timeouts) {
  const Provider& p = resolve(provider);
  const Request request = build_request(p, base_of(p), key, model, messages, params, true);
  EventReader reader(on_piece);
  post(request, timeouts.stream, [&reader](std::string_view chunk) { return reader.feed(chunk); });
  reader.finish();
  return reader.text();
}

std::string chat(std::string_view provider, const std::string& key, const std::string& model,
                 const std::vector<runtime::Message>& messages, const Params& params, const Timeouts& timeouts) {
  const Provider& p = resolve(provider);
  const Request request = build_request(p, base_of(p), key, model, messages, params, false);
  std::string body;
  post(request, timeouts.whole, [&body](std::string_view chunk) {
    body.append(chunk);
    return true;
  });
  const nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) throw CloudError("the provider's reply is not JSON");
  if (!reply.is_object()) return "";
  const auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) return "";
  const nlohmann::json& first = (*choices)[0];
  const auto message = first.find("message");
  if (message == first.end() || !message->is_object()) return "";
  const auto content = message->find("content");
  return content != message->end() && content->is_string() ? content->get<std::string>() : "";
}

}  // namespace quorvel::engine::cloud
