#pragma once
// One model slot of the engine. A role owns at most one backend and at most
// one loaded model, plus the conversation the window or a client holds with
// it. Work on one role is serialised by its lock; different roles load and
// generate in parallel on their own backends.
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

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_options.h"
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

  // The saved chat the history belongs to; none for a fresh conversation.
  std::optional<std::string> current_chat_id() const;
  void set_current_chat_id(std::optional<std::string> id);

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
  // generation and history change of this role. Re-entrant.
  std::recursive_mutex& lock() { return lock_; }

  // The backend; null in stub mode. Use only while holding lock().
  runtime::Backend* backend() { return backend_.get(); }

  // The current conversation, oldest first. Guarded by lock().
  std::vector<runtime::Message> history;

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

  // One timed benchmark pass with `layers` GPU layers stored.
  json bench_once(int layers, const std::string& model);

  void set_last_load_error(std::string text);
  void set_loaded(std::optional<std::string> name, std::int64_t max_context);

  const std::string role_;
  const std::string scope_;
  const EngineOptions options_;

  std::recursive_mutex lock_;
  std::mutex bench_lock_;  // tried without waiting: one benchmark at a time
  std::unique_ptr<runtime::Backend> backend_;

  // Short-lived guard for the fields other threads read (listing, roles
  // status) while a load holds the role lock.
  mutable std::mutex state_lock_;
  std::optional<std::string> loaded_model_;
  std::int64_t max_context_ = 0;
  std::string last_load_error_;
  std::optional<std::string> current_chat_id_;
};

}  // namespace quorvel::engine
