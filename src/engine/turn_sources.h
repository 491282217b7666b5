#pragma once
// What an interactive turn may draw on besides the local model and the
// conversation: the user's saved facts, an earlier chat named in the
// message, the web, and a hosted model that answers instead of the local
// one. The turn asks its sources at fixed points and does the rest itself
// (notes to the client, the prompt, the history, saving); a source only
// answers what it is asked.
//
// One set of sources serves every role, so its calls may come from several
// request threads at once. Each call is made under the asking role's lock,
// so a slow source holds up that role alone. A stateless turn asks nothing.
//
// The engine is given its sources through EngineOptions; without any it
// uses default_turn_sources(), which offers the saved facts, recall and the
// web.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/prompt_builder.h"
#include "runtime/generate_request.h"

namespace quorvel::engine {

// An earlier chat the user asked about by its title.
struct Recall {
  std::string target;         // the title as the user wrote it
  bool matched = false;       // a saved chat's title matched it
  std::string label;          // the matched chat's title, else the target
  std::size_t msg_count = 0;  // messages of the matched chat
  std::string block;          // its contents for the model, or the notice that none matched
};

// Receives shown text piece by piece; true asks the sender to stop. An
// empty text only asks whether to stop.
using Emit = std::function<bool(std::string_view text)>;

// A model run by a provider elsewhere, answering with the request's
// sampling values. It renders no template and writes no stop markers.
class HostedModel {
 public:
  virtual ~HostedModel() = default;

  // Streams the answer to `system` (none when empty) and `messages` to
  // `emit`, stopping when it answers true. Throws when the provider fails;
  // an interactive turn turns that into a sentence for the user.
  virtual void stream(const std::string& system, const std::vector<runtime::Message>& messages,
                      const runtime::GenerateRequest& request, const Emit& emit) = 0;

  // The whole answer, as the provider sends it. Throws as stream() does.
  virtual std::string complete(const std::string& system, const std::vector<runtime::Message>& messages,
                               const runtime::GenerateRequest& request) = 0;
};

// What a web search may do inside a streaming interactive turn.
struct SearchTurn {
  const runtime::GenerateRequest& request;       // the turn's request; its prompt is the user's message
  const std::string& system;                     // the turn's system text, with the search instructions
  const std::vector<runtime::Message>& messages;  // the turn's messages, with the date note
  // One streamed model pass (local or hosted, through the turn's filters)
  // over the given system text and messages; returns the shown text.
  std::function<std::string(const std::string& system, const std::vector<runtime::Message>& messages,
                            const Emit& emit)>
      pass;
  // Sends a note or a piece of the answer to the client; true when it has
  // gone, or when the turn has been asked to stop (nothing is sent then).
  Emit send;
};

class TurnSources {
 public:
  virtual ~TurnSources() = default;

  // The saved facts the system prompt offers the model, listed per scope;
  // an empty function when there are none to offer.
  virtual MemoryLister saved_memory() = 0;

  // The earlier chat `message` asks about by its title, with the block the
  // model is given (the chat's contents, or the notice that no chat has
  // that title); none when the message names no earlier chat. May throw:
  // the turn then goes on without recall.
  virtual std::optional<Recall> find_recall(const std::string& message) = 0;

  // Whether these sources can search the web at all when the Internet
  // switch is on. While they cannot, the switch counts as off: the model is
  // told it has no live web access and answer_with_search() is never asked.
  // A provider that is merely not ready (its key is missing) does not make
  // them unavailable: the search then tells the model to ask for the key.
  virtual bool web_search_available() = 0;

  // Answers a streaming interactive turn with the Internet switch on and no
  // recall block: runs its own passes through `turn.pass`, sends its notes
  // and the answer through `turn.send`, and returns the answer to keep
  // (notes left out). None leaves the turn to its ordinary single pass.
  // The turn sends the final done call itself. Throws what a pass throws.
  virtual std::optional<std::string> answer_with_search(const SearchTurn& turn) = 0;

  // The hosted model that answers every turn of every role instead of the
  // local one, when one is switched on and fully set up; null otherwise.
  // Asked once at the start of each turn, stateless ones included: a
  // hosted model needs no local model loaded. Never throws.
  virtual std::shared_ptr<HostedModel> hosted_model() = 0;
};

// Sources that offer the memory store's facts (persistence/memory_store.h;
// none for a turn when the file cannot be read), the saved chats a message
// asks about by title (engine/recall.h), and the web search of
// search_loop.h with the user's chosen provider (always available; a
// missing key is the search's to report); no hosted model.
std::shared_ptr<TurnSources> default_turn_sources();

}  // namespace quorvel::engine
