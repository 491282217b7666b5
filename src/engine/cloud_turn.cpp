/*
 * Wraps the cloud chat calls as a hosted model and layers them over another set of turn sources.
 * CloudSources forwards every query to its inner sources except hosted_model(). That method calls
 * active_cloud() on each call, and when it yields a choice it builds a fresh CloudModel from it.
 * CloudModel turns each stream or complete call into one cloud::chat_stream or cloud::chat call,
 * with the system text put in front of the messages. active_cloud() reads the enabled switch, the
 * provider and the model, then looks the key up by provider name in the stored key object.
 */
#include "engine/cloud_turn.h"

#include <exception>
#include <utility>

#include "engine/cloud.h"
#include "persistence/settings.h"

namespace quorvel::engine {

namespace {

class CloudModel final : public HostedModel {
 public:
  explicit CloudModel(CloudChoice choice) : choice_(std::move(choice)) {}

  void stream(const std::string& system, const std::vector<runtime::Message>& messages,
              const runtime::GenerateRequest& request, const Emit& emit) override {
    // The lambda hands emit's return value back to chat_stream unchanged.
    cloud::chat_stream(choice_.provider, choice_.key, choice_.model, with_system(system, messages), params(request),
                       [&emit](std::string_view piece) { return emit(piece); });
  }

  std::string complete(const std::string& system, const std::vector<runtime::Message>& messages,
                       const runtime::GenerateRequest& request) override {
    return cloud::chat(choice_.provider, choice_.key, choice_.model, with_system(system, messages), params(request));
  }

 private:
  static std::vector<runtime::Message> with_system(const std::string& system,
                                                   const std::vector<runtime::Message>& messages) {
    std::vector<runtime::Message> out;
    out.reserve(messages.size() + 1);
    // With an empty system text nothing is added, so two messages in give two messages out.
    if (!system.empty()) out.push_back({"system", system});
    out.insert(out.end(), messages.begin(), messages.end());
    return out;
  }

  // Only these three fields come from the request; any other Params field keeps its default.
  static cloud::Params params(const runtime::GenerateRequest& request) {
    cloud::Params p;
    p.temperature = request.temperature;
    p.top_p = request.top_p;
    p.max_tokens = request.max_tokens;
    return p;
  }

  CloudChoice choice_;
};

class CloudSources final : public TurnSources {
 public:
  explicit CloudSources(std::shared_ptr<TurnSources> inner) : inner_(std::move(inner)) {}

  MemoryLister saved_memory() override { return inner().saved_memory(); }
  std::optional<Recall> find_recall(const std::string& message) override { return inner().find_recall(message); }
  bool web_search_available() override { return inner().web_search_available(); }
  std::optional<std::string> answer_with_search(const SearchTurn& turn) override {
    return inner().answer_with_search(turn);
  }
  std::shared_ptr<HostedModel> hosted_model() override {
    // A new CloudModel is built on every call from the settings read just now, so a changed
    // provider, model or key takes effect at the next turn.
    if (std::optional<CloudChoice> choice = active_cloud()) return cloud_model(std::move(*choice));
    return inner().hosted_model();
  }

 private:
  // A null inner falls back to default_turn_sources() at each call rather than once at
  // construction.
  TurnSources& inner() { return inner_ ? *inner_ : *default_turn_sources(); }

  std::shared_ptr<TurnSources> inner_;
};

}  // namespace

std::optional<CloudChoice> active_cloud() {
  try {
    if (!store::read(store::settings::CLOUD_ENABLED)) return std::nullopt;
    // The key starts empty and is filled only from the per-provider key object below.
    CloudChoice choice{store::read(store::settings::CLOUD_PROVIDER), store::read(store::settings::CLOUD_MODEL), ""};
    const store::json keys = store::get(std::string(store::settings::CLOUD_KEYS.key));
    // The keys are read as an object keyed by provider name; a missing entry, a non-object or a
    // non-string value leaves the key empty, which the next check turns into none.
    if (keys.is_object()) {
      const auto key = keys.find(choice.provider);
      if (key != keys.end() && key->is_string()) choice.key = key->get<std::string>();
    }
    if (choice.provider.empty() || choice.model.empty() || choice.key.empty()) return std::nullopt;
    if (!cloud::is_supported(choice.provider)) return std::nullopt;
    return choice;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::shared_ptr<HostedModel> cloud_model(CloudChoice choice) { return std::make_shared<CloudModel>(std::move(choice)); }

std::shared_ptr<TurnSources> with_cloud(std::shared_ptr<TurnSources> inner) {
  return std::make_shared<CloudSources>(std::move(inner));
}

}  // namespace quorvel::engine
