/*
 * EventStream wraps one write function and records the first failed write, after which every send
 * or finish returns false without writing. open_event_stream sets the headers and starts the
 * reply's stream, handing `produce` an EventStream over the ChunkWriter.
 */
#include "service/api_v1/events.h"

#include <string>

#include "service/api_v1/reply.h"
#include "service/json_wire.h"

namespace quorvel::service::api_v1 {

EventStream::EventStream(Write write) : write_(std::move(write)) {}

bool EventStream::write(std::string_view bytes) {
  if (gone_) return false;
  // Once set, gone_ stays true, so later calls never reach write_.
  if (!write_(bytes)) gone_ = true;
  return !gone_;
}

bool EventStream::send(const nlohmann::ordered_json& event) {
  return write("data: " + to_wire_json(event) + "\n\n");
}

bool EventStream::finish() { return write("data: [DONE]\n\n"); }

void open_event_stream(Reply& reply, std::function<void(EventStream&)> produce) {
  add_cors_headers(reply);
  reply.header("Cache-Control", "no-cache");
  reply.header("X-Accel-Buffering", "no");
  reply.stream(200, "text/event-stream; charset=utf-8", [produce = std::move(produce)](ChunkWriter& writer) {
    EventStream events([&writer](std::string_view bytes) { return writer.write(bytes); });
    produce(events);
  });
}

}  // namespace quorvel::service::api_v1
