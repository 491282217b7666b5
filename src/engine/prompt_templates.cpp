/*
 * Renders a system text and a message list into one of eight fixed prompt layouts chosen from the
 * lower-cased model name, and works out which turn markers should stop generation. detect_template
 * maps a name to a layout key, render_template sends that key to one layout function (llama3 for
 * any key it does not know), and build_chat_prompt chains the two. stops_from_prompt joins the
 * markers found in a rendered prompt with the layout's own list from TEMPLATE_STOPS, then drops
 * any that the messages themselves contain. A compile-time check keeps ALL_TURN_MARKERS in step
 * with TEMPLATE_STOPS.
 */
#include "engine/prompt_templates.h"

#include <algorithm>

namespace quorvel::engine {

using runtime::Message;

namespace {

// The marker list must stay the union of the layouts' lists, without
// duplicates and longest first.
consteval bool markers_consistent() {
  // Each pair is compared once for duplicates, and each marker against its neighbour for length;
  // equal lengths pass, so markers of one length may sit in any order.
  for (std::size_t i = 0; i < ALL_TURN_MARKERS.size(); ++i) {
    for (std::size_t j = i + 1; j < ALL_TURN_MARKERS.size(); ++j)
      if (ALL_TURN_MARKERS[i] == ALL_TURN_MARKERS[j]) return false;
    if (i > 0 && ALL_TURN_MARKERS[i - 1].size() < ALL_TURN_MARKERS[i].size()) return false;
  }
  // Every marker a layout uses must also be in ALL_TURN_MARKERS, so a marker added to a layout has
  // to be added there too or the build fails.
  for (const TemplateStops& t : TEMPLATE_STOPS)
    for (std::size_t k = 0; k < t.count; ++k) {
      bool found = false;
      for (std::string_view m : ALL_TURN_MARKERS) found = found || m == t.markers[k];
      if (!found) return false;
    }
  return true;
}
// Runs at compile time; any broken rule stops the build.
static_assert(markers_consistent());

// Only A to Z change; every other byte, UTF-8 included, is kept as it is.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const TemplateStops& stops_of(std::string_view key) {
  for (const TemplateStops& t : TEMPLATE_STOPS)
    if (t.key == key) return t;
  // The fallback depends on llama3 being the last entry, so reordering TEMPLATE_STOPS would change
  // what an unknown key gets.
  return TEMPLATE_STOPS.back();  // llama3
}

// The index of the first user message; -1 when there is none.
std::ptrdiff_t first_user(const std::vector<Message>& messages) {
  const auto it = std::find_if(messages.begin(), messages.end(), [](const Message& m) { return m.role == "user"; });
  return it == messages.end() ? -1 : it - messages.begin();
}

// The message's content, with `prefix` in front when it is message `at`.
std::string content_of(const std::vector<Message>& messages, std::size_t i, std::ptrdiff_t at,
                       const std::string& prefix) {
  // An `at` of -1 never equals a converted index, so -1 means no message gets the prefix.
  if (static_cast<std::ptrdiff_t>(i) == at) return prefix + messages[i].content;
  return messages[i].content;
}

std::string chatml(const std::string& s, const std::vector<Message>& messages) {
  std::string p;
  if (!s.empty()) p += "<|im_start|>system\n" + s + "<|im_end|>\n";
  for (const Message& m : messages) p += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
  return p + "<|im_start|>assistant\n";
}

std::string danube(const std::string& s, const std::vector<Message>& messages) {
  // Danube has no system block, so the system text goes in front of the first user message; with
  // no user message at all it is dropped.
  const std::ptrdiff_t at = s.empty() ? -1 : first_user(messages);
  std::string p;
  for (std::size_t i = 0; i < messages.size(); ++i)
    p += (messages[i].role == "user" ? "<|prompt|>" : "<|answer|>") + content_of(messages, i, at, s + "\n\n") + "</s>";
  return p + "<|answer|>";
}

std::string phi3(const std::string& s, const std::vector<Message>& messages) {
  std::string p;
  if (!s.empty()) p += "<|system|>\n" + s + "<|end|>\n";
  for (const Message& m : messages)
    p += (m.role == "user" ? "<|user|>\n" : "<|assistant|>\n") + m.content + "<|end|>\n";
  return p + "<|assistant|>\n";
}

std::string gemma(const std::string& s, const std::vector<Message>& messages) {
  // The prefix goes only on message 0 and only when it is the user's; otherwise the system text
  // does not appear.
  const std::ptrdiff_t at = (!s.empty() && !messages.empty() && messages[0].role == "user") ? 0 : -1;
  std::string p;
  for (std::size_t i = 0; i < messages.size(); ++i)
    p += std::string("<start_of_turn>") + (messages[i].role == "user" ? "user" : "model") + "\n" +
         content_of(messages, i, at, s + "\n\n") + "<end_of_turn>\n";
  return p + "<start_of_turn>model\n";
}

// mistral and llama2 share their turns; they differ in the system prefix
// and in what closes an answer.
std::string inst(const std::string& prefix, const char* answer_end, const std::vector<Message>& messages) {
  // For mistral with system "S" and messages user "hi", assistant "yo", user "x", this gives
  // "[INST] S\n\nhi [/INST] yo</s>[INST] x [/INST]". The prompt ends right after "[/INST]", where
  // the answer starts.
  const std::ptrdiff_t at = prefix.empty() ? -1 : first_user(messages);
  std::string p;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].role == "user")
      p += "[INST] " + content_of(messages, i, at, prefix) + " [/INST]";
    else
      p += " " + messages[i].content + answer_end;
  }
  return p;
}

std::string zephyr(const std::string& s, const std::vector<Message>& messages) {
  std::string p;
  if (!s.empty()) p += "<|system|>\n" + s + "</s>\n";
  // The role name goes straight into the tag, so a "system" message in the list becomes another
  // <|system|> turn.
  for (const Message& m : messages) p += "<|" + m.role + "|>\n" + m.content + "</s>\n";
  return p + "<|assistant|>\n";
}

std::string llama3(const std::string& s, const std::vector<Message>& messages) {
  std::string p;
  // Roles are written as given, and no begin-of-text token is added here.
  if (!s.empty()) p += "<|start_header_id|>system<|end_header_id|>\n\n" + s + "<|eot_id|>";
  for (const Message& m : messages)
    p += "<|start_header_id|>" + m.role + "<|end_header_id|>\n\n" + m.content + "<|eot_id|>";
  return p + "<|start_header_id|>assistant<|end_header_id|>\n\n";
}

}  // namespace

std::string_view detect_template(std::string_view model_name) {
  const std::string name = lower_ascii(model_name);
  const auto has = [&name](std::initializer_list<std::string_view> parts) {
    return std::any_of(parts.begin(), parts.end(), [&name](std::string_view p) { return name.find(p) != name.npos; });
  };
  // Rules run in order and match substrings, so fine-tunes are caught before their base family:
  // "dolphin-llama3" gives chatml, and "tinyllama" gives zephyr before any llama rule is tried.
  if (has({"dolphin", "hermes"})) return "chatml";
  if (has({"danube"})) return "danube";
  if (has({"qwen", "qwq"})) return "chatml";
  if (has({"tinyllama", "zephyr"})) return "zephyr";
  if (has({"mistral", "mixtral"})) return "mistral";
  if (has({"llama-2", "llama2"})) return "llama2";
  if (has({"gemma"})) return "gemma";
  if (has({"phi-3", "phi3", "phi-4", "phi4"})) return "phi3";
  return "llama3";  // "llama-3", "llama3" and everything else
}

std::string render_template(std::string_view key, const std::string& system, const std::vector<Message>& messages) {
  if (key == "chatml") return chatml(system, messages);
  if (key == "danube") return danube(system, messages);
  if (key == "phi3") return phi3(system, messages);
  if (key == "gemma") return gemma(system, messages);
  // With an empty system text the prefix is empty, so inst gives no message a prefix.
  if (key == "mistral") return inst(system.empty() ? "" : system + "\n\n", "</s>", messages);
  if (key == "zephyr") return zephyr(system, messages);
  if (key == "llama2") return inst(system.empty() ? "" : "<<SYS>>\n" + system + "\n<</SYS>>\n\n", "</s><s>", messages);
  return llama3(system, messages);
}

std::string build_chat_prompt(std::string_view model_name, const std::string& system,
                              const std::vector<Message>& messages) {
  return render_template(detect_template(model_name), system, messages);
}

std::vector<std::string> stop_sequences(std::string_view key) {
  // The span views the constexpr array; the strings returned are copies of it.
  const auto stops = stops_of(key).stops();
  return {stops.begin(), stops.end()};
}

std::vector<std::string> stops_from_prompt(std::string_view prompt, std::string_view key,
                                           const std::vector<Message>& messages) {
  // Contents are joined without a separator, so a marker that runs across the end of one message
  // and the start of the next also counts as supplied.
  std::string supplied;
  for (const Message& m : messages) supplied += m.content;

  std::vector<std::string_view> candidates;
  for (std::string_view marker : ALL_TURN_MARKERS)
    if (prompt.find(marker) != prompt.npos) candidates.push_back(marker);
  // The layout's own markers cover what a first turn does not show yet (a
  // first mistral turn has no "</s>").
  for (std::string_view marker : stops_of(key).stops())
    if (std::find(candidates.begin(), candidates.end(), marker) == candidates.end()) candidates.push_back(marker);

  std::vector<std::string> stops;
  for (std::string_view marker : candidates)
    if (supplied.find(marker) == supplied.npos) stops.emplace_back(marker);
  // When the messages contain every candidate, the layout's full list is used anyway. For example,
  // if a chatml chat's messages contain both "<|im_end|>" and "<|im_start|>", the candidates all
  // drop out and stop_sequences("chatml") is returned.
  if (stops.empty()) return stop_sequences(key);
  return stops;
}

}  // namespace quorvel::engine
