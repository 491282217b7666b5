#pragma once
// One model slot of the engine. A role owns at most one backend and at most
// one loaded model, plus the conversation the window holds with it
// (conversation.h). Work on one role is serialised by its lock; different
// roles load and generate in parallel on their own backends. What a turn
// draws on besides the model comes from the engine's turn sources
// (turn_sources.h).
//
// A slot is in one of three states: without a backend (every load fails
// with an explanation and tries to build it again), ready without a model,
// or loaded. A load releases the previous model before reading the next,
// so a role never holds two models at once.
//
// Loads read their placement (context size, GPU layers, expert placement)
// from the configuration at that moment. The setting operations store a
// new value and reload the model with it; a value with which the model will
// not load is put back and the model loaded again, so it never survives.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/conversation.h"
#include "engine/engine_options.h"
#include "engine/generate_response.h"
#include "engine/prompt_builder.h"
#include "engine/roles.h"
#include "runtime/backend.h"
#include "runtime/generate_request.h"

namespace quorvel::engine {

class QuorvelEngine;

class RoleInstance {
 public:
  using json = nlohmann::ordered_json;

  // A slot for `role`, without a backend (it is built on first use).
  explicit RoleInstance(std::string role = std::string(DEFAULT_ROLE), EngineOptions options = {});
  ~RoleInstance();
  RoleInstance(const RoleInstance&) = delete;
  RoleInstance& operator=(const RoleInstance&) = delete;

  // The role name, and the scope its chats and memory are stored under.
  const std::string& role() const { return role_; }
  const std::string& scope() const { return scope_; }

  // The model name exactly as passed to the successful load_model (it may
  // lack ".gguf"); none when nothing is loaded.
  std::optional<std::string> loaded_model() const;

  // Why the last load or backend start failed, as a sentence for the user;
  // "" when it did not.
  std::string last_load_error() const;

  // The loaded model's trained context length, as the backend reported it
  // when the model loaded; 0 without a model or when unknown.
  std::int64_t max_context() const;

  // Megabytes the loaded model takes as its backend reports them; 0 without
  // a model or when the backend does not tell. Never waits behind a turn:
  // while the role is busy it answers the figure read at the last chance.
  double ram_used_mb();

  // The saved chat the conversation belongs to; none for a fresh one.
  // Never waits behind a turn.
  std::optional<std::string> current_chat_id() const { return conversation_.chat_id(); }

  // The conversation, to read; it changes only through the turn and the
  // operations below.
  const Conversation& conversation() const { return conversation_; }

  // Loads `name` from the models folder (find_model_file) with the stored
  // placement, replacing any model this role holds. True on success; on
  // failure last_load_error() says why, with a memory note when the file is
  // larger than the memory that is free. A name that is not found leaves the
  // loaded model alone; any later failure leaves the role without a model.
  // A failure naming the architecture is learned in the compatibility
  // cache, and a success clears what was learned against it.
  bool load_model(const std::string& name);

  // Releases the model. {"ok": true, "unloaded": previous name or null, "role"}.
  json unload_model();

  // Stores the context size (any whole number from 512 up, as a number or
  // text) and reloads the model with it. Answers {"ok", "context_size",
  // "reloaded"[, "max_ctx"]}, or "ok" false with "error" ("invalid size",
  // "size too small", or "couldn't load the model at that size — reverted"
  // with the previous size put back).
  json set_context_size(const json& size);

  // Stores the GPU layer count (null hands the choice back to the edition
  // default; below -1 means -1, all layers) and reloads. Answers {"ok",
  // "gpu_layers", "effective", "reloaded"}, or "ok" false with "error"
  // ("invalid value", or "could not apply" with the previous count put back).
  json set_gpu_layers(const json& count);

  // Stores the expert placement (every expert on the CPU, or those of the
  // first n_cpu_moe layers; the count is stored as 0 with cpu_moe) and
  // reloads. Answers {"ok", "cpu_moe", "n_cpu_moe", "supported",
  // "reloaded"}, or "ok" false with "error" "could not apply" and the
  // previous values put back.
  json set_moe_placement(const json& cpu_moe, const json& n_cpu_moe);

  // True when this role's backend offers expert placement.
  bool moe_supported();

  // Times the loaded model with no layers and with all layers on the
  // graphics card, then puts the stored GPU layer setting back and reloads.
  // Refused at once ("ok" false and "error") without a model, on an edition
  // without GPU support, or while another benchmark of this role runs.
  // Answers {"ok", "model", "cpu", "gpu", "faster", "ratio", "current"}, or
  // {"ok": false, "error", "cpu", "gpu"} when a pass failed.
  json benchmark_offload();

  // The role lock: held by every load, unload, setting change, benchmark,
  // generation and conversation change of this role. Re-entrant.
  std::recursive_mutex& lock() { return lock_; }

  // The backend; null in stub mode. Use only while holding lock().
  runtime::Backend* backend() { return backend_.get(); }

  // What the backend is, for status answers that must not wait behind a
  // generation holding the role lock: its kind ("compat", "native") and
  // compute label, or none in stub mode.
  struct BackendFacts {
    std::string name;
    std::string compute;
  };
  std::optional<BackendFacts> backend_facts() const;

  // One turn, under the role lock for its whole length (a second request
  // to this role waits). Without a loaded model (and no hosted model among
  // the turn sources) the answer is "No model loaded" at once, and the
  // callback is never called.
  //
  // An interactive turn (the window's) works on the conversation: the
  // request's `system`, stripped, replaces the user's system prompt for this
  // turn only; what the turn sources offer (saved facts, a recalled chat,
  // the web, a hosted model) is drawn on; the user message goes into the
  // conversation (the model sees it with the date note) and the answer
  // follows it; then the whole conversation is saved as the role's current
  // chat (a new one when there is none), named by its first question. With
  // `continue_last` after an answer, the new answer is glued onto that
  // answer and the turn's own message is not kept. It never throws: a
  // failure is streamed and returned as a sentence for the user, and the
  // conversation is left as it was before the turn. When the callback
  // answers true (the client has gone, as when the user presses Stop), the
  // model stops at the next piece and the answer is kept and saved as far
  // as the client received it, so the role is free again at once. While
  // there is nothing to show (hidden reasoning), a streamed interactive turn
  // calls ("", false) now and then only to ask whether the client is still
  // there; the receiver writes nothing for it.
  //
  // A stateless turn (the public API's) gives the model exactly the
  // request's system text and messages and changes nothing: no history, no
  // chat, no memory, no date note. The callback's true stops the model at
  // the next piece. `tokens` counts the model's pieces and `stop_reason` is
  // "length" when they reached max_tokens without a stop marker. Errors
  // reach the caller.
  //
  // Streaming requests get (piece, false) per piece of shown text and
  // ("", true) once at the end (not when the client has gone); a request
  // that does not stream gets the whole answer in the response only (and,
  // in an interactive turn, a failure's sentence through the callback when
  // one is given).
  //
  // The response's `ms` counts from `since`, the moment the request
  // arrived, so any wait for the role is included.
  GenerateResponse generate(runtime::GenerateRequest request, const runtime::StreamCallback& on_piece = {},
                            std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());

  // Forgets the conversation and its chat: the next turn starts a new chat.
  void reset_history();

  // Takes back the last exchange (Conversation::undo_last), saving what is
  // left with the loaded model's name; the taken-back question is returned
  // so that it can be asked again or edited.
  std::optional<std::string> undo_last();

  // Makes the stored chat `chat_id` this role's conversation, to be
  // continued with whatever model the role has loaded, and returns it as
  // stored; none (nothing changed) when there is no such chat. The model
  // starts afresh: nothing it evaluated before is reused.
  std::optional<json> load_chat(const std::string& chat_id);

 private:
  friend class QuorvelEngine;

  // Builds the backend unless there is one; on failure the slot stays in
  // stub mode and last_load_error() says why.
  void ensure_backend();

  // Applies the thread count for the stored away mode to the process's
  // OpenMP variable and the backend (next load); returns it.
  int apply_threads();

  // Where a setting change left the role.
  enum class Reload { NoModel, Reloaded, RolledBack };
  // Stores every key of `values` in the configuration.
  static void store_settings(const json& values);
  // Reloads the loaded model after a setting change; when that fails,
  // stores `previous` again and reloads once more (its result ignored).
  Reload reload_or_restore(const json& previous);

  // Asks the interactive turn in progress, if any, to stop at the next
  // piece as if its client had gone; it still saves what it has. Stays
  // asked until end_stop_request(), so the turn waiting behind it for the
  // role stops at once too.
  void request_stop() { stop_requested_ = true; }
  void end_stop_request() { stop_requested_ = false; }

  // One timed benchmark pass with `layers` GPU layers stored.
  json bench_once(int layers, const std::string& model);

  void set_last_load_error(std::string text);
  void set_loaded(std::optional<std::string> name, std::int64_t max_context);

  const std::string role_;
  const std::string scope_;
  const EngineOptions options_;

  std::recursive_mutex lock_;
  Conversation conversation_;  // holds lock_ for every change
  std::atomic<bool> stop_requested_{false};
  std::mutex bench_lock_;  // tried without waiting: one benchmark at a time
  std::unique_ptr<runtime::Backend> backend_;

  // Short-lived guard for the fields other threads read (listing, roles
  // status) while a load holds the role lock.
  mutable std::mutex state_lock_;
  std::optional<std::string> loaded_model_;
  std::int64_t max_context_ = 0;
  double ram_used_mb_ = 0.0;
  std::string last_load_error_;
  std::optional<BackendFacts> backend_facts_;

  // Guarded by lock(): the prompt template last reported on the console,
  // so that only a change is reported.
  std::optional<TemplateUse> last_template_;
};

}  // namespace quorvel::engine
