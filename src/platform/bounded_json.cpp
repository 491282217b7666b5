#include "platform/bounded_json.h"

#include <string>

namespace quorvel::platform {

using json = nlohmann::ordered_json;

TooDeep::TooDeep()
    : std::runtime_error("nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep") {}

json parse_bounded_json(std::string_view text) {
  // The reader reports each container as it opens, with the number of
  // containers around it; refusing there stops before anything deeper is
  // built.
  auto bounded = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        depth >= MAX_JSON_DEPTH)
      throw TooDeep();
    return true;
  };
  return json::parse(text.begin(), text.end(), bounded);
}

}  // namespace quorvel::platform
