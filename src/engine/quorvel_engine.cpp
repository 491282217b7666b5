/*
 * Keeps named RoleInstance slots and sends each engine operation to one of them. roles_ owns the
 * slots in creation order, and by_name_ indexes them; both are guarded by roles_lock_. role()
 * creates a slot on first use unless role_refusal_locked objects. load_role loads a new role in a
 * private slot and publishes it only when the load succeeds. Operations that take no role go to
 * default_role_, which the constructor sets. delete_chat and set_away_mode take each role's own
 * lock while they change that role's stored state.
 */
#include "engine/quorvel_engine.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "engine/load_failure.h"
#include "engine/models_dir.h"
#include "engine/roles.h"
#include "persistence/chat_store.h"
#include "persistence/store.h"
#include "runtime/compat.h"
#include "runtime/gguf_head.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

QuorvelEngine::QuorvelEngine(EngineOptions options) : options_(std::move(options)) {
  // Created through role(), so the default role is the first entry of roles_ and roles() lists it
  // first.
  default_role_ = &role(std::string(DEFAULT_ROLE));
  default_role_->ensure_backend();
  // The first CPU sample, so the first status poll has one to compare with.
  telemetry_.cpu_percent();
}

QuorvelEngine::json QuorvelEngine::system_info() {
  EngineFacts facts;
  facts.threads = options_.thread_counts();
  facts.edition = options_.edition;
  facts.resident_roles = roles_ps();
  for (RoleInstance* r : roles()) {
    RoleFacts role{r->loaded_model(), false, 0.0};
    const auto backend = r->backend_facts();
    role.has_backend = backend.has_value();
    // RAM is asked for only when the role has both a backend and a model; otherwise it stays 0.
    if (role.has_backend && role.model) role.ram_used_mb = r->ram_used_mb();
    if (r == default_role_) {
      if (backend) {
        facts.runner = backend->name;
        facts.compute_backend = backend->compute;
      }
      facts.loaded_model = role.model;
      // The runner, the loaded model and max_ctx describe the default role only, even when other
      // roles hold models.
      facts.max_ctx = r->max_context();
    }
    facts.roles.push_back(std::move(role));
  }
  return engine::system_info(facts, telemetry_);
}

QuorvelEngine::~QuorvelEngine() = default;

namespace {

// An empty name and DEFAULT_ROLE map to one key, so both reach the same slot.
std::string role_key(const std::string& name) { return name.empty() ? std::string(DEFAULT_ROLE) : name; }

// A model name that cannot name a file is refused before any role is
// touched, and without repeating it: it may be anything up to the body limit.
const std::string MODEL_NAME_REFUSED = "That isn't a model name: it is empty, longer than " +
                                       std::to_string(MAX_MODEL_NAME_BYTES) +
                                       " bytes or holds control characters.";

}  // namespace

std::optional<std::string> QuorvelEngine::role_refusal_locked(const std::string& key) const {
  // An existing role is never refused, even when the limit is reached.
  if (by_name_.count(key)) return std::nullopt;
  if (!is_role_name(key))
    return "A role name is at most " + std::to_string(MAX_ROLE_NAME_BYTES) +
           " bytes long, without control characters.";
  // API_ROLE and the KNOWN_ROLES names can still be created once roles_ holds MAX_ROLES slots; any
  // other new name is refused at that point. The name check comes first, so an invalid name gets
  // that sentence rather than the limit one.
  const bool reserved = key == API_ROLE || std::find(KNOWN_ROLES.begin(), KNOWN_ROLES.end(), key) != KNOWN_ROLES.end();
  if (roles_.size() >= MAX_ROLES && !reserved)
    return "The engine already keeps " + std::to_string(MAX_ROLES) + " roles, its most; use one of them.";
  return std::nullopt;
}

std::optional<std::string> QuorvelEngine::role_refusal(const std::string& name) const {
  std::lock_guard guard(roles_lock_);
  return role_refusal_locked(role_key(name));
}

RoleInstance& QuorvelEngine::role(const std::string& name) {
  const std::string key = role_key(name);
  std::lock_guard guard(roles_lock_);
  // Lookup and creation happen under one lock, so two first requests for one name get the same
  // slot. Each slot is owned by a unique_ptr, so the pointers in by_name_ survive the vector
  // growing.
  if (auto it = by_name_.find(key); it != by_name_.end()) return *it->second;
  if (std::optional<std::string> why = role_refusal_locked(key)) throw RoleRefused(*why);
  roles_.push_back(std::make_unique<RoleInstance>(key, options_));
  by_name_.emplace(key, roles_.back().get());
  return *roles_.back();
}

RoleInstance* QuorvelEngine::find_role(const std::string& name) const {
  std::lock_guard guard(roles_lock_);
  auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

std::vector<RoleInstance*> QuorvelEngine::roles() const {
  std::lock_guard guard(roles_lock_);
  // A snapshot taken under the lock; the pointers stay valid afterwards because slots are never
  // removed.
  std::vector<RoleInstance*> out;
  out.reserve(roles_.size());
  for (const auto& r : roles_) out.push_back(r.get());
  return out;
}

namespace {

QuorvelEngine::json load_record(bool ok, const std::string& role, const std::string& model, std::string error) {
  // A failed load with no explanation gets LOAD_FAILED, so "error" is never empty on failure.
  if (!ok && error.empty()) error = LOAD_FAILED;
  return QuorvelEngine::json{
      {"ok", ok}, {"status", ok ? "loaded" : "error"}, {"role", role}, {"model", model}, {"error", error}};
}

}  // namespace

QuorvelEngine::json QuorvelEngine::load_role(const std::string& role_name, const std::string& model) {
  // A role refusal is checked before the model name, so a refused role with a bad model name
  // reports the role.
  if (std::optional<std::string> why = role_refusal(role_name)) return load_record(false, role_name, model, *why);
  RoleInstance* slot = find_role(role_key(role_name));
  if (!slot) return load_new_role(role_name, model);
  if (!is_model_name(model)) {
    // Stored in the slot so that its last_load_error() also reports the refused name. A new role
    // cannot record this, because it is never kept.
    slot->set_last_load_error(MODEL_NAME_REFUSED);
    return load_record(false, role_name, model, MODEL_NAME_REFUSED);
  }
  const bool ok = slot->load_model(model);
  return load_record(ok, role_name, model, ok ? "" : slot->last_load_error());
}

QuorvelEngine::json QuorvelEngine::load_new_role(const std::string& role_name, const std::string& model) {
  if (!is_model_name(model)) return load_record(false, role_name, model, MODEL_NAME_REFUSED);
  const std::string key = role_key(role_name);
  auto fresh = std::make_unique<RoleInstance>(key, options_);
  // The load runs without roles_lock_, so other roles stay usable during a slow load. On failure
  // `fresh` is destroyed and the role is never created.
  if (!fresh->load_model(model)) return load_record(false, role_name, model, fresh->last_load_error());
  {
    std::lock_guard guard(roles_lock_);
    // Checked again under the lock, because another request may have made this role or filled the
    // last place while the model loaded.
    if (!role_refusal_locked(key) && !by_name_.count(key)) {
      by_name_.emplace(key, fresh.get());
      roles_.push_back(std::move(fresh));
      return load_record(true, role_name, model, "");
    }
  }
  // Another request made this role meanwhile, or took the last place: this
  // copy of the model goes, and the load is done again in that role (or
  // refused).
  fresh.reset();
  // Roles are never removed, so this retry takes either the refusal path or the existing-slot path
  // and does not come back here.
  return load_role(role_name, model);
}

QuorvelEngine::json QuorvelEngine::unload_role(const std::string& role_name) {
  RoleInstance* slot = find_role(role_key(role_name));
  // A role that was never used is answered without creating it.
  if (!slot) return json{{"ok", true}, {"role", role_name}, {"unloaded", nullptr}};
  return slot->unload_model();
}

QuorvelEngine::json QuorvelEngine::roles_ps() const {
  json out = json::object();
  for (RoleInstance* r : roles()) {
    // Roles with no model loaded are left out of the object.
    if (const std::optional<std::string> model = r->loaded_model()) {
      out[r->role()] = json{{"model", *model}, {"max_ctx", r->max_context()}};
    }
  }
  return out;
}

std::optional<std::string> QuorvelEngine::loaded_model() const { return default_role_->loaded_model(); }
std::string QuorvelEngine::last_load_error() const { return default_role_->last_load_error(); }
std::optional<std::string> QuorvelEngine::current_chat_id() const { return default_role_->current_chat_id(); }
runtime::Backend* QuorvelEngine::backend() { return default_role_->backend(); }

// A bad name is recorded as the default role's last error, and nothing is loaded.
bool QuorvelEngine::load_model(const std::string& name) {
  if (!is_model_name(name)) {
    default_role_->set_last_load_error(MODEL_NAME_REFUSED);
    return false;
  }
  return default_role_->load_model(name);
}
QuorvelEngine::json QuorvelEngine::unload_model() { return default_role_->unload_model(); }
QuorvelEngine::json QuorvelEngine::set_context_size(const json& size) { return default_role_->set_context_size(size); }
QuorvelEngine::json QuorvelEngine::set_gpu_layers(const json& count) { return default_role_->set_gpu_layers(count); }
QuorvelEngine::json QuorvelEngine::set_moe_placement(const json& cpu_moe, const json& n_cpu_moe) {
  return default_role_->set_moe_placement(cpu_moe, n_cpu_moe);
}
bool QuorvelEngine::moe_supported() { return default_role_->moe_supported(); }
QuorvelEngine::json QuorvelEngine::benchmark_offload() { return default_role_->benchmark_offload(); }

GenerateResponse QuorvelEngine::generate(runtime::GenerateRequest request, const runtime::StreamCallback& on_piece) {
  // The arrival time is taken before any wait for role creation, then passed on to the role's
  // generate().
  const auto arrived = std::chrono::steady_clock::now();
  RoleInstance* slot = nullptr;
  try {
    slot = &role(request.role);
  } catch (const RoleRefused& e) {
    // A stateless request sees the refusal as RoleRefused. An interactive one gets it as its
    // answer text, streamed as one piece followed by the end signal.
    if (request.stateless) throw;
    // An interactive turn never fails: the refusal is its answer.
    GenerateResponse out;
    out.model = request.model;
    out.response = e.what();
    if (on_piece) {
      on_piece(out.response, false);
      on_piece("", true);
    }
    return out;
  }
  // A role created by this request gets its backend here, before it generates.
  slot->ensure_backend();
  return slot->generate(std::move(request), on_piece, arrived);
}

std::optional<QuorvelEngine::json> QuorvelEngine::check_model(const std::string& name) {
  const std::optional<std::filesystem::path> file = find_model_file(name);
  if (!file) return std::nullopt;
  // The architecture read from the file's header goes to the compatibility cache's probe; the
  // record comes from its verdict.
  return runtime::compat::to_json(options_.compat_cache().probe(*file, runtime::gguf_head::model_arch(*file)));
}

void QuorvelEngine::forget_learned_failures() { options_.compat_cache().forget_failures(); }

QuorvelEngine::GpuPlacement QuorvelEngine::gpu_placement() {
  GpuPlacement out;
  out.gpu_name = gpu();
  out.gpu_integrated = runtime::hardware::looks_integrated(out.gpu_name);
  // Taken from the stored gpu_layers setting and the edition, not from the loaded model, so it
  // describes the next load.
  out.gpu_layers_effective =
      runtime::hardware::effective_gpu_layers(store::get("gpu_layers", nullptr), options_.edition);
  out.model = loaded_model().value_or("");
  // The layer and expert counts stay 0 when no model is loaded or its file is no longer found.
  if (!out.model.empty()) {
    if (const std::optional<std::filesystem::path> file = find_model_file(out.model)) {
      const runtime::gguf_head::ModelShape shape = runtime::gguf_head::model_shape(*file);
      out.model_layers = shape.layers;
      out.model_experts = shape.experts;
      out.is_moe = shape.is_moe();
    }
  }
  return out;
}

bool QuorvelEngine::delete_chat(const std::string& chat_id) {
  std::vector<RoleInstance*> holders;
  for (RoleInstance* r : roles()) {
    // A role with no current chat compares unequal and is skipped.
    if (r->current_chat_id() == chat_id) holders.push_back(r);
  }
  // Stop is requested before locking, so a turn in progress ends at its next piece and releases
  // the lock this code then waits for.
  for (RoleInstance* r : holders) r->request_stop();
  // Roles are always taken in creation order, so two deletes cannot wait
  // on each other.
  std::vector<std::unique_lock<std::recursive_mutex>> held;
  held.reserve(holders.size());
  // holders keeps the creation order that roles() returns, so every delete takes role locks in one
  // order.
  for (RoleInstance* r : holders) held.emplace_back(r->lock());

  bool deleted = false;
  try {
    deleted = store::delete_chat(chat_id);
  } catch (...) {
    for (RoleInstance* r : holders) r->end_stop_request();
    throw;
  }
  for (RoleInstance* r : holders) {
    // Checked again under the lock, because a role may have switched chats between the scan and
    // the locking.
    if (deleted && r->current_chat_id() == chat_id) r->reset_history();
    r->end_stop_request();
  }
  return deleted;
}

void QuorvelEngine::reset_history(const std::string& role_name) { role(role_name).reset_history(); }

std::optional<std::string> QuorvelEngine::undo_last(const std::string& role_name) {
  return role(role_name).undo_last();
}

std::optional<QuorvelEngine::json> QuorvelEngine::load_chat(const std::string& chat_id, const std::string& role_name) {
  return role(role_name).load_chat(chat_id);
}

QuorvelEngine::json QuorvelEngine::set_away_mode(bool enabled) {
  // The setting is stored before any role is touched.
  store::set("away_mode", enabled);
  int threads = 0;
  json reloaded_roles = json::array();
  // One role lock at a time: a role busy generating delays only its own reload.
  for (RoleInstance* r : roles()) {
    std::lock_guard guard(r->lock());
    // Each role with a backend overwrites `threads`, so the answer shows the last such role's
    // count, and 0 when none has a backend.
    if (r->backend()) threads = r->apply_threads();
    if (const std::optional<std::string> model = r->loaded_model()) {
      // A failed reload is left out of reloaded_roles, and the role stays as load_model leaves it.
      if (r->load_model(*model)) reloaded_roles.push_back(r->role());
    }
  }
  return json{{"ok", true},
              {"away_mode", enabled},
              {"threads", threads},
              {"logical", options_.thread_counts().logical},
              {"reloaded", !reloaded_roles.empty()},
              {"reloaded_roles", reloaded_roles}};
}

std::vector<ModelInfo> QuorvelEngine::list_models() const {
  // A model loaded in several roles appears once in the set.
  std::set<std::string> loaded;
  for (RoleInstance* r : roles()) {
    if (std::optional<std::string> model = r->loaded_model()) loaded.insert(std::move(*model));
  }
  return engine::list_models(MODELS_DIR(), loaded, options_.compat_cache());
}

}  // namespace quorvel::engine
