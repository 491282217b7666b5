#pragma once
// Server-sent events: a streamed answer is a run of "data: <JSON>" events,
// each flushed as soon as it is written, ended by "data: [DONE]".

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "service/http_frame.h"

namespace quorvel::service::api_v1 {

class EventStream {
 public:
  // Writes bytes to the client and flushes them; false once the client has
  // gone.
  using Write = std::function<bool(std::string_view bytes)>;

  explicit EventStream(Write write);

  // Sends "data: " and `event` in the compact ASCII wire form, then two line
  // feeds. False when the client has gone, now or before (nothing more is
  // written then).
  bool send(const nlohmann::ordered_json& event);

  // Sends "data: [DONE]" and two line feeds.
  bool finish();

  // True once a write has failed.
  bool client_gone() const { return gone_; }

 private:
  bool write(std::string_view bytes);

  Write write_;
  bool gone_ = false;
};

// Answers `reply` with an event stream: status 200, Content-Type
// "text/event-stream; charset=utf-8", Cache-Control "no-cache",
// X-Accel-Buffering "no" and the cross-origin headers; the connection closes
// when it ends. `produce` runs once the client can be written to, on the
// request's thread, and must not throw.
void open_event_stream(Reply& reply, std::function<void(EventStream&)> produce);

}  // namespace quorvel::service::api_v1
