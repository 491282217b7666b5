/*
 * Turns a request body into an engine request in two steps: a per-route dialogue builder checks
 * the prompt or messages and yields a Dialogue, then build_request resolves preset, sampling
 * values, answer length and reasoning mode. Each bad field is thrown as an ApiError 400 naming
 * that field, so the first failing check in call order is the one the client sees. Numbers may
 * come as JSON numbers or as number text.
 */
#include "service/api_v1/request.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "persistence/chat_settings.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/text.h"
#include "service/api_v1/body.h"
#include "service/api_v1/error.h"

namespace quorvel::service::api_v1 {

namespace {

using engine::Message;

// A value as text: strings as they are, anything else in JSON form.
std::string as_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

ApiError messages_error(const std::string& message) { return invalid_request(message, "messages"); }

ApiError prompt_error() { return invalid_request("'prompt' is required and must be a non-empty string.", "prompt"); }

// The body's "system" text; "" when absent or null.
std::string body_system(const json& body) {
  auto it = body.find("system");
  // A null "system" counts as absent, while any other non-string, such as 5, is refused with param
  // "system".
  if (it == body.end() || it->is_null()) return {};
  if (!it->is_string()) throw invalid_request("'system' must be a string.", "system");
  return it->get<std::string>();
}

std::string joined_system(const SplitMessages& split) {
  // Whitespace-only system messages are dropped but kept ones are not trimmed: {"Be terse", "  ",
  // "Use English"} gives "Be terse\n\nUse English".
  std::vector<std::string> kept;
  for (const std::string& s : split.system)
    if (!platform::trim(s).empty()) kept.push_back(s);
  return join(kept, "\n\n");
}

// A finite number from a JSON number or from number text; nothing otherwise
// (true and false are not numbers here).
std::optional<double> read_number(const json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    std::string t(platform::trim(v.get_ref<const std::string&>()));
    std::string_view view = t;
    // std::from_chars refuses a leading '+', so one is dropped; "+-1" keeps its '+' and fails, as
    // does a bare "+". Example: " +0.7 " trims to "+0.7" and reads 0.7.
    if (view.size() > 1 && view[0] == '+' && view[1] != '-') view.remove_prefix(1);
    auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), d, std::chars_format::general);
    // The whole text must be consumed: "0.7x" stops at 'x' and is refused.
    if (view.empty() || ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // from_chars accepts "inf" and "nan", so this is what refuses them.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A whole number from a JSON number (a fraction is cut off) or from text of
// digits with an optional sign.
std::optional<double> read_whole(const json& v) {
  // Truncation goes toward zero: 2.9 gives 2 and -2.9 gives -2.
  if (v.is_number_float()) {
    double d = v.get<double>();
    return std::isfinite(d) ? std::optional<double>(std::trunc(d)) : std::nullopt;
  }
  if (v.is_number()) return read_number(v);
  if (!v.is_string()) return std::nullopt;
  std::string t(platform::trim(v.get_ref<const std::string&>()));
  std::size_t from = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
  // Only digits after the optional sign: "12" and "+12" pass, "1.5", "1e3" and a lone "-" do not;
  // read_number then converts, dropping a '+' itself.
  if (from >= t.size() || t.find_first_not_of("0123456789", from) != std::string::npos) return std::nullopt;
  return read_number(json(t));
}

int clamp_to_int(double d) {
  constexpr double lo = std::numeric_limits<int>::min(), hi = std::numeric_limits<int>::max();
  // Out-of-range values saturate instead of overflowing the cast: 1e12 gives the int maximum and
  // -1e12 the int minimum.
  return static_cast<int>(std::clamp(d, lo, hi));
}

double config_number(const std::string& key, double fallback) {
  // A stored value that is neither a number nor number text, or is infinite, also gives the
  // fallback.
  return read_number(store::get(key, fallback)).value_or(fallback);
}

// The sampling value `key`: from the body when it has the key (null there
// means the configuration's), else from the preset, else the configuration's.
template <typename T>
double sampling_value(const json& body, const std::optional<json>& preset, const store::Setting<T>& setting) {
  const std::string key(setting.key);
  const double config_default = static_cast<double>(setting.fallback);
  const json* v = nullptr;
  // A key present in the body, even as null, hides the preset's value: {"temperature": null} skips
  // the preset and uses the configuration.
  if (auto it = body.find(key); it != body.end()) {
    v = &*it;
  } else if (preset) {
    if (auto p = preset->find(key); p != preset->end()) v = &*p;
  }
  if (!v || v->is_null()) return config_number(key, config_default);
  std::optional<double> d = read_number(*v);
  // The error names the key whether the bad value came from the body or from the preset.
  if (!d) throw invalid_request("'" + key + "' must be a number.", key);
  return *d;
}

int answer_length(const json& body) {
  std::string key = "max_tokens";
  auto it = body.find(key);
  // max_completion_tokens is looked at only when max_tokens is missing entirely; "max_tokens":
  // null still wins and picks the configured length.
  if (it == body.end()) {
    key = "max_completion_tokens";
    it = body.find(key);
  }
  if (it == body.end() || it->is_null()) {
    const std::int64_t configured = store::read(store::settings::API_MAX_TOKENS);
    // A configured length of zero or below is replaced by the setting's own fallback.
    return clamp_to_int(static_cast<double>(configured > 0 ? configured : store::settings::API_MAX_TOKENS.fallback));
  }
  std::optional<double> n = read_whole(*it);
  if (!n) throw invalid_request("'max_tokens' must be a whole number.", key);
  // The message always says 'max_tokens', but the param is the key actually read. A float such as
  // 0.9 is cut to 0 and refused here.
  if (*n <= 0) throw invalid_request("'max_tokens' must be greater than zero.", key);
  return clamp_to_int(*n);
}

std::optional<json> chosen_preset(const json& body) {
  auto it = body.find("preset");
  if (it == body.end() || it->is_null()) return std::nullopt;
  // Non-string names are used in JSON form, so 3 looks up the preset "3"; the name is not trimmed.
  const std::string name = as_text(*it);
  if (std::optional<json> values = store::preset(name)) return values;
  std::string message = "Unknown preset '" + name + "'.";
  std::vector<std::string> names = store::preset_names();
  if (!names.empty()) message += " Known presets: " + join(names, ", ") + ".";
  throw invalid_request(message, "preset");
}

std::optional<std::string> reasoning_mode(const json& body) {
  auto it = body.find("reasoning");
  if (it == body.end() || it->is_null()) return std::nullopt;
  // Matching ignores surrounding blanks and letter case: " High " is looked up as "high", and that
  // normalised form is what the request carries.
  const std::string mode = platform::to_lower(platform::trim(as_text(*it)));
  std::vector<std::string> known;
  for (const store::ReasoningMode& m : store::REASONING_MODES) {
    if (m.name == mode) return mode;
    known.emplace_back(m.name);
  }
  throw invalid_request("Unknown reasoning mode '" + mode + "'. Known: " + join(known, ", ") + ".", "reasoning");
}

// The prompt of /v1/generate and /v1/completions; `allow_list` also takes an
// array, joined by line feeds.
std::string required_prompt(const json& body, bool allow_list) {
  auto it = body.find("prompt");
  if (it == body.end()) throw prompt_error();
  std::string prompt;
  if (it->is_string()) {
    prompt = it->get<std::string>();
  } else if (allow_list && it->is_array()) {
    std::vector<std::string> parts;
    // Array items that are not strings join in JSON form: ["a", 1] gives "a\n1".
    for (const json& part : *it) parts.push_back(as_text(part));
    prompt = join(parts, "\n");
  } else {
    throw prompt_error();
  }
  if (platform::trim(prompt).empty()) throw prompt_error();
  return prompt;
}

}  // namespace

SplitMessages normalise_messages(const json& messages) {
  if (!messages.is_array() || messages.empty())
    throw messages_error("'messages' must be a non-empty array of {role, content} objects.");
  SplitMessages out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const json& m = messages[i];
    const std::string at = "messages[" + std::to_string(i) + "]";
    if (!m.is_object()) throw messages_error(at + " must be an object.");

    std::string role;
    // A non-string role is read as its JSON text, so 5 becomes "5" and is refused below; null or a
    // missing role falls to "user".
    if (auto r = m.find("role"); r != m.end() && !r->is_null()) role = platform::to_lower(platform::trim(as_text(*r)));
    if (role.empty()) role = "user";
    if (role != "system" && role != "user" && role != "assistant")
      throw messages_error(at + ".role must be 'system', 'user' or 'assistant' (got '" + role + "').");

    std::optional<std::string> content;
    // Missing, null or non-text content, such as a number or an object, leaves content unset and
    // is refused below.
    if (auto c = m.find("content"); c != m.end()) {
      if (c->is_string()) {
        content = c->get<std::string>();
      } else if (c->is_array()) {
        // Content parts: only their text is kept; a part whose text is not
        // text makes the whole content unreadable.
        content.emplace();
        // Text parts are joined with nothing between them; an array with no text parts gives empty
        // content, which is accepted.
        for (const json& part : *c) {
          if (!part.is_object()) continue;
          auto text = part.find("text");
          if (text == part.end() || text->is_null()) continue;
          if (!text->is_string()) {
            content.reset();
            break;
          }
          *content += text->get_ref<const std::string&>();
        }
      }
    }
    if (!content) throw messages_error(at + ".content must be a string.");

    if (role == "system")
      out.system.push_back(std::move(*content));
    else
      out.messages.push_back(Message{role, std::move(*content)});
  }
  if (out.messages.empty()) throw messages_error("'messages' needs at least one user turn.");
  return out;
}

Dialogue generate_dialogue(const json& body) {
  std::string prompt = required_prompt(body, false);
  return Dialogue{body_system(body), {Message{"user", std::move(prompt)}}};
}

Dialogue chat_dialogue(const json& body) {
  SplitMessages split = normalise_messages(body_field(body, "messages"));
  std::string system = joined_system(split);
  const std::string extra(platform::trim(body_system(body)));
  // Example: system messages {"A"} and body "system" " B " give "A\n\nB"; with no system messages
  // it is just "B".
  if (!extra.empty()) system = system.empty() ? extra : system + "\n\n" + extra;
  return Dialogue{std::move(system), std::move(split.messages)};
}

Dialogue chat_completion_dialogue(const json& body) {
  SplitMessages split = normalise_messages(body_field(body, "messages"));
  return Dialogue{joined_system(split), std::move(split.messages)};
}

Dialogue completion_dialogue(const json& body) {
  return Dialogue{"", {Message{"user", required_prompt(body, true)}}};
}

engine::GenerateRequest build_request(const json& body, Dialogue dialogue, const std::string& model,
                                       const std::string& role, bool stream) {
  // The preset is resolved first, so an unknown preset is reported before any bad sampling value,
  // and the sampling values before max_tokens and reasoning.
  const std::optional<json> preset = chosen_preset(body);
  engine::GenerateRequest req;
  req.temperature = sampling_value(body, preset, store::settings::TEMPERATURE);
  req.top_p = sampling_value(body, preset, store::settings::TOP_P);
  req.top_k = clamp_to_int(std::trunc(sampling_value(body, preset, store::settings::TOP_K)));
  req.repeat_penalty = sampling_value(body, preset, store::settings::REPEAT_PENALTY);
  req.max_tokens = answer_length(body);
  req.reasoning = reasoning_mode(body);

  req.model = model;
  // The dialogue builders here always give at least one message, which back() relies on; for chat
  // routes the last turn may be an assistant's.
  req.prompt = dialogue.messages.back().content;
  req.stream = stream;
  req.role = role;
  req.continue_last = false;
  req.system = std::move(dialogue.system);
  req.stateless = true;
  req.messages = std::move(dialogue.messages);
  return req;
}

long long approx_tokens(std::string_view text) {
  long long chars = 0;
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  return chars / 4;
}

long long approx_prompt_tokens(const engine::GenerateRequest& request) {
  std::string all = request.system;
  // A request without messages counts its system text only; in requests from build_request the
  // prompt is the last message's content, so adding it too would count it twice.
  if (request.messages)
    for (const Message& m : *request.messages) all += m.content;
  return approx_tokens(all);
}

}  // namespace quorvel::service::api_v1
