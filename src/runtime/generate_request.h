#pragma once
// The records every generation path shares: one request, one chat message,
// and the callback through which an answer streams. The backends, the
// engine's pipeline and both HTTP APIs all speak these, so a request built by
// a route reaches llama.cpp unchanged.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::runtime {

// One message of a conversation; role is "user" or "assistant" ("system"
// only where a caller says so).
struct Message {
  std::string role;
  std::string content;
};

// One generation request. Backends read only the sampling fields
// (max_tokens, temperature, top_p, top_k, repeat_penalty) and stop.
struct GenerateRequest {
  std::string model;                                  // name as the caller knows it
  std::string prompt;                                 // the new user message
  bool stream = false;                                // stream through the callback
  double temperature = 0.7;                           // 0 or below samples greedily
  int max_tokens = 512;                               // most tokens to produce
  double top_p = 0.9;                                 // nucleus threshold
  int top_k = 40;                                     // 0 or below keeps every candidate
  double repeat_penalty = 1.1;                        // 1.0 switches the penalty off
  std::string role = "default";                       // role slot that serves the request
  bool continue_last = false;                         // merge into the previous answer
  std::string system;                                 // system prompt for this request
  bool stateless = false;                             // run without history or saving
  std::optional<std::vector<Message>> messages;       // a stateless turn's whole conversation
  std::optional<std::vector<std::string>> stop;       // stop strings; empty texts are ignored
  std::optional<std::string> reasoning;               // "off", "hidden", "shown"; else the configured mode
};

// Receives (piece, false) for every non-empty piece of the answer, then
// ("", true) exactly once at the end. Returning true from a piece call asks
// the sender to stop at once (the receiver is gone); the final call's result
// is ignored. `piece` is valid only during the call.
using StreamCallback = std::function<bool(std::string_view piece, bool done)>;

}  // namespace quorvel::runtime
