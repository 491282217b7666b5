#pragma once
// The engine object: one per service process, shared by every request
// thread. It keeps one model slot per role, so several models can be
// resident at once; the window works in the default role and the public API
// in a role of its own. Roles appear on first use and are never removed;
// unloading a role only empties it. A role whose first use is a load that
// fails is not kept. Role names are bounded (is_role_name) and so is the
// number of roles (MAX_ROLES); a role beyond them is refused with a
// sentence saying why (RoleRefused in roles.h).
//
// Operations without a role name work on the default role.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/engine_options.h"
#include "engine/model_listing.h"
#include "engine/role_instance.h"
#include "engine/telemetry.h"

namespace quorvel::engine {

class QuorvelEngine {
 public:
  using json = nlohmann::ordered_json;

  // Creates the default role and builds its backend at once, so a backend
  // that cannot start is reported at start-up rather than at the first load.
  explicit QuorvelEngine(EngineOptions options = {});
  ~QuorvelEngine();
  QuorvelEngine(const QuorvelEngine&) = delete;
  QuorvelEngine& operator=(const QuorvelEngine&) = delete;

  // The role slots in the order they were created, the default role first.
  // The slots live as long as the engine.
  std::vector<RoleInstance*> roles() const;

  // Loads `model` into `role` (created when new, and kept only when the
  // load succeeds). Answers {"ok", "status" ("loaded" or "error"), "role",
  // "model", "error"} with "error" empty on success, else the role's
  // explanation, or why the role or the model name is refused.
  json load_role(const std::string& role, const std::string& model);

  // Why `role` would be refused (see RoleRefused); none when it exists or
  // could be made.
  std::optional<std::string> role_refusal(const std::string& role) const;

  // Empties `role`: its unload_model() answer, or {"ok": true, "role",
  // "unloaded": null} for a role never used (which is not created).
  json unload_role(const std::string& role);

  // {role: {"model", "max_ctx"}} for every role with a model loaded, in role order.
  json roles_ps() const;

  // The default role's state.
  std::optional<std::string> loaded_model() const;
  std::string last_load_error() const;
  std::optional<std::string> current_chat_id() const;
  // Null in stub mode; use only while holding the default role's lock.
  runtime::Backend* backend();

  // The default role's operations (see RoleInstance).
  bool load_model(const std::string& name);
  json unload_model();
  json set_context_size(const json& size);
  json set_gpu_layers(const json& count);
  json set_moe_placement(const json& cpu_moe, const json& n_cpu_moe);
  bool moe_supported();
  json benchmark_offload();

  // One generation turn in the role the request names ("" is the default
  // role), created on first use and given its backend, then served by that
  // role's generate() (see RoleInstance). A refused role is the answer of an
  // interactive turn, and RoleRefused from a stateless one.
  GenerateResponse generate(runtime::GenerateRequest request, const runtime::StreamCallback& on_piece = {});

  // The conversation operations of a role (see RoleInstance), the default
  // role unless another is named; a role not used before is created (or
  // refused: RoleRefused).
  void reset_history(const std::string& role = std::string(DEFAULT_ROLE));
  std::optional<std::string> undo_last(const std::string& role = std::string(DEFAULT_ROLE));
  std::optional<json> load_chat(const std::string& chat_id, const std::string& role = std::string(DEFAULT_ROLE));

  // Deletes the stored chat `chat_id`; false when there is none. A delete
  // wins over a turn on that chat: the turn stops at its next piece and
  // ends before the file goes, so nothing writes the chat back, and every
  // role whose conversation it was starts afresh.
  bool delete_chat(const std::string& chat_id);

  // The machine's and the engine's facts for the window's status bar and
  // System panel (see system_info in telemetry.h). Never waits behind a
  // generation; throws only when OMP_NUM_THREADS is not a number.
  json system_info();
  // The graphics card's name, detected on the first call; "" when unknown.
  std::string gpu() { return telemetry_.gpu(); }

  // The problem report the user may send: version and edition, the system
  // facts, the cloud and search choices (never their keys), the text of
  // `preflight` (the self-check, which lives above the engine; its failure
  // or absence is noted in its place) and the tails of "ui.log" and
  // "server.log" in the data folder's logs folder. API tokens and the
  // stored provider keys are masked wherever they appear. Never throws:
  // each section records its own failure in the text.
  std::string diagnostics_text(const std::function<std::string()>& preflight = {});

  // Stores away mode, applies its thread count to every role with a backend
  // and reloads every loaded model, one role at a time. A reload that fails
  // leaves that role empty. Answers {"ok": true, "away_mode", "threads" (as
  // applied to the last role with a backend, 0 when none), "logical",
  // "reloaded", "reloaded_roles"}.
  json set_away_mode(bool enabled);

  // The compatibility verdict for the model file `name` names in the models
  // folder (its vocabulary probed when nothing is known of it yet), as the
  // record {"status", "arch", "reason", "hint"}; none when no such file is
  // there.
  std::optional<json> check_model(const std::string& name);
  // Forgets the architectures learned to fail, so that their files are
  // tried again.
  void forget_learned_failures();

  // What the GPU panel shows of the default role's placement.
  struct GpuPlacement {
    std::string gpu_name;           // the graphics card, "" when unknown
    bool gpu_integrated = false;    // its name looks like integrated graphics
    int gpu_layers_effective = 0;   // layers the next load puts on it (-1: all)
    std::string model;              // the default role's model, "" when none
    std::int64_t model_layers = 0;  // its layers and experts as its header tells; 0 when unknown
    std::int64_t model_experts = 0;
    bool is_moe = false;
  };
  GpuPlacement gpu_placement();

  // The models folder now in force, listed (see list_models in
  // model_listing.h), with the names loaded in any role marked.
  std::vector<ModelInfo> list_models() const;

  const EngineOptions& options() const { return options_; }

 private:
  // The slot for `name`, created on first use; an empty name is the
  // default role. Two first requests for one name get the same slot.
  // Throws RoleRefused.
  RoleInstance& role(const std::string& name);
  // load_role() for a role that does not exist yet: the load runs in a slot
  // of its own, published only when it succeeds.
  json load_new_role(const std::string& name, const std::string& model);
  // The sentence for a refused role; guarded by roles_lock_.
  std::optional<std::string> role_refusal_locked(const std::string& key) const;
  // The slot for `name` when it exists.
  RoleInstance* find_role(const std::string& name) const;

  const EngineOptions options_;
  mutable std::mutex roles_lock_;  // guards the two members below
  std::vector<std::unique_ptr<RoleInstance>> roles_;
  std::unordered_map<std::string, RoleInstance*> by_name_;
  RoleInstance* default_role_ = nullptr;
  Telemetry telemetry_;
};

}  // namespace quorvel::engine
