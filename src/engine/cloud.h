#pragma once
// The cloud client: a turn answered by a hosted model at a provider that
// speaks the OpenAI chat-completions format, with the user's own key.
//
// The key goes only to the chosen provider, in the Authorization header,
// and never into an error's text or a console line. Calls are stateless:
// each reads its arguments and the provider's base address (a setting,
// persistence/settings.h) and nothing else, so any thread may make one.

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/generate_request.h"

namespace quorvel::engine::cloud {

// Any failure of a call: an unknown or unusable provider, the network, an
// HTTP error status, a reply that is not JSON.
class CloudError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The provider rejected the key (HTTP 401 or 403).
class CloudAuthError : public CloudError {
 public:
  using CloudError::CloudError;
};

// The provider's rate or quota limit (HTTP 429).
class CloudQuota : public CloudError {
 public:
  using CloudError::CloudError;
};

// What a call may set besides the messages. temperature and top_p are sent
// always (0.7 and 0.95 when absent); max_tokens only when present and not
// 0; reasoning_effort only when present and not empty; the penalties only
// when present. A provider drops the ones it refuses.
struct Params {
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<long long> max_tokens;
  std::optional<std::string> reasoning_effort;
  std::optional<double> frequency_penalty;
  std::optional<double> presence_penalty;
};

// How long a call waits for the provider: to connect, and then between two
// pieces of the reply. An answer that keeps coming may take longer.
struct Timeouts {
  std::chrono::seconds stream{90};
  std::chrono::seconds whole{120};
};

// Receives each piece of a streamed answer; true stops the reading.
using OnPiece = std::function<bool(std::string_view piece)>;

// The providers as the cloud dialog lists them, in registry order: id to
// {"label", "signup", "note"}. No base addresses, no keys.
nlohmann::ordered_json providers();

// True when `provider` is a known id whose wire format is implemented.
bool is_supported(std::string_view provider);

// Streams the answer of `model` at `provider` to `messages`, passing each
// non-empty piece to `on_piece` and stopping as soon as it answers true.
// Returns the pieces joined. A stream that ends without its end marker
// returns what came. Throws CloudAuthError, CloudQuota or CloudError;
// pieces passed before a failure stay passed.
std::string chat_stream(std::string_view provider, const std::string& key, const std::string& model,
                        const std::vector<runtime::Message>& messages, const Params& params, const OnPiece& on_piece,
                        const Timeouts& timeouts = {});

// The whole answer in one reply; empty when the reply holds no message
// text. Throws as chat_stream() does.
std::string chat(std::string_view provider, const std::string& key, const std::string& model,
                 const std::vector<runtime::Message>& messages, const Params& params, const Timeouts& timeouts = {});

}  // namespace quorvel::engine::cloud
