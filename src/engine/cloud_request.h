#pragma once
// The wire side of a cloud call: the request a provider is sent, the
// server-sent events its streamed answer arrives in, and the error an HTTP
// failure status becomes.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/cloud.h"
#include "engine/cloud_providers.h"

namespace quorvel::engine::cloud {

struct Request {
  std::string url;   // the base without a trailing "/", then "/chat/completions"
  std::string body;  // JSON: model, messages, stream, temperature, top_p, then the optional values
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
};

// The POST to send `provider` for one call; `base` is its API address.
Request build_request(const Provider& provider, const std::string& base, const std::string& key,
                      const std::string& model, const std::vector<runtime::Message>& messages, const Params& params,
                      bool stream);

// Throws the error an HTTP failure `status` becomes (CloudAuthError for
// 401 and 403, CloudQuota for 429, else CloudError), with the first 300
// characters of its reply `body` (invalid UTF-8 dropped, trimmed) as
// detail when there are any.
[[noreturn]] void throw_status_error(long status, std::string_view body);

// Reads a streamed answer as it arrives, in chunks cut anywhere, and passes
// each content piece on.
class EventReader {
 public:
  explicit EventReader(const OnPiece& on_piece) : on_piece_(on_piece) {}

  // Reads a chunk; false once the stream's end marker came or the receiver
  // asked to stop (the rest is then not read).
  bool feed(std::string_view chunk);
  // Reads a last line that came without its line end.
  void finish();

  bool stopped() const { return stopped_; }
  const std::string& text() const { return text_; }

 private:
  bool line(std::string_view raw);

  const OnPiece& on_piece_;
  std::string pending_;
  std::string text_;
  bool stopped_ = false;
};

}  // namespace quorvel::engine::cloud
