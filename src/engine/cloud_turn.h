#pragma once
// The cloud provider as a turn's hosted model: when the settings switch the
// cloud on and name a supported provider, a model and that provider's key,
// every turn of every role is answered there instead of by a local model.
// The settings are read afresh at each turn, so a change applies to the next.

#include <memory>
#include <optional>
#include <string>

#include "engine/turn_sources.h"

namespace quorvel::engine {

// The provider, model and key a turn would be sent with.
struct CloudChoice {
  std::string provider;
  std::string model;
  std::string key;
};

// The configured choice when the cloud is switched on and provider, model
// and key are all set and the provider is supported; none otherwise, and
// none when the configuration cannot be read. Never throws.
std::optional<CloudChoice> active_cloud();

// A hosted model answering through `choice`; it sends the request's
// temperature, top_p and max_tokens, and the system text (when not empty)
// as a leading "system" message.
std::shared_ptr<HostedModel> cloud_model(CloudChoice choice);

// `inner` with the cloud as its hosted model whenever active_cloud() gives
// one; otherwise whatever `inner` offers. Everything else is `inner`'s (no
// sources at all when null).
std::shared_ptr<TurnSources> with_cloud(std::shared_ptr<TurnSources> inner);

}  // namespace quorvel::engine
