/*
 * Looks providers up in CLOUD by id. resolve() throws for an unknown id or a format other than
 * "openai", and is_supported() answers false for both. providers() lists the label, signup and
 * note of each id in registry order.
 */
#include "engine/cloud_providers.h"

#include "engine/cloud.h"

namespace quorvel::engine::cloud {

const Provider& resolve(std::string_view id) {
  for (const Provider& p : CLOUD) {
    if (p.id != id) continue;
    if (p.fmt != "openai") throw CloudError(std::string(p.label) + " isn't supported yet");
    return p;
  }
  throw CloudError("unknown provider: " + std::string(id));
}

bool is_supported(std::string_view provider) {
  for (const Provider& p : CLOUD) {
    if (p.id == provider) return p.fmt == "openai";
  }
  return false;
}

nlohmann::ordered_json providers() {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const Provider& p : CLOUD) {
    out[std::string(p.id)] = {{"label", p.label}, {"signup", p.signup}, {"note", p.note}};
  }
  return out;
}

}  // namespace quorvel::engine::cloud
