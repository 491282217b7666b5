/*
 * Holds one role's inference backend and the model it has loaded. Two mutexes split the work:
 * lock_ serialises backend use (building, loading, unloading, generating), while state_lock_
 * guards the small status fields the accessors return, so status reads do not wait for a long
 * load. load_model builds the backend lazily, applies the stored settings, unloads any previous
 * model, loads, and then records either success or an explained failure in the compat cache.
 * load_model holds lock_ while ensure_backend and apply_threads lock it again, so the role lock is
 * taken re-entrantly.
 */
#include "engine/role_instance.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <utility>

#include "engine/load_failure.h"
#include "engine/models_dir.h"
#include "engine/turn.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/console.h"
#include "platform/loose_json.h"
#include "platform/text.h"
#include "runtime/gguf_head.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

namespace {

// Backends are built with this many threads; apply_threads() sets the
// count in use before any model loads.
constexpr int BUILD_THREADS = 4;

// Keeps out-of-range settings within int range. For example, 5000000000 becomes INT_MAX.
int clamp_to_int(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT_MIN, INT_MAX)); }

// A runtime message that blames the model's architecture, which then holds
// for every file of that family.
bool names_architecture(const std::string& error) {
  // "isn't supported" is matched case-sensitively. "architect" is matched in lower case, which
  // catches "Architecture" as well.
  return error.find("isn't supported") != std::string::npos || platform::to_lower(error).find("architect") != std::string::npos;
}

}  // namespace

RoleInstance::RoleInstance(std::string role, EngineOptions options)
    : role_(std::move(role)),
      scope_(scope_for_role(role_)),
      options_(std::move(options)),
      conversation_(role_, scope_, lock_) {}

RoleInstance::~RoleInstance() = default;

std::optional<std::string> RoleInstance::loaded_model() const {
  std::lock_guard guard(state_lock_);
  return loaded_model_;
}

std::string RoleInstance::last_load_error() const {
  std::lock_guard guard(state_lock_);
  return last_load_error_;
}

std::int64_t RoleInstance::max_context() const {
  std::lock_guard guard(state_lock_);
  return max_context_;
}

void RoleInstance::set_last_load_error(std::string text) {
  std::lock_guard guard(state_lock_);
  last_load_error_ = std::move(text);
}

void RoleInstance::set_loaded(std::optional<std::string> name, std::int64_t max_context) {
  // RAM is queried before state_lock_ is taken, so the backend call never runs under the status
  // lock.
  double ram = 0.0;
  if (name && backend_) {
    try {
      ram = std::max(0.0, backend_->ram_used_mb());
    } catch (...) {
    }
  }
  std::lock_guard guard(state_lock_);
  loaded_model_ = std::move(name);
  max_context_ = max_context;
  ram_used_mb_ = ram;
}

double RoleInstance::ram_used_mb() {
  // If a load or generation holds the role lock, the cached figure is returned instead of waiting.
  std::unique_lock role(lock_, std::try_to_lock);
  if (role.owns_lock() && backend_ && loaded_model()) {
    double ram = 0.0;
    try {
      ram = std::max(0.0, backend_->ram_used_mb());
    } catch (...) {
    }
    std::lock_guard guard(state_lock_);
    ram_used_mb_ = ram;
  }
  std::lock_guard guard(state_lock_);
  // Reports 0 whenever no model is loaded, whatever value is cached.
  return loaded_model_ ? ram_used_mb_ : 0.0;
}

void RoleInstance::ensure_backend() {
  std::lock_guard role(lock_);
  if (backend_) return;
  try {
    // An injected factory in the options takes precedence over building the named backend.
    backend_ = options_.make_backend ? options_.make_backend()
                                     : runtime::make_backend(options_.backend, options_.native_module, BUILD_THREADS);
    // A null result goes through the same catch as a thrown failure.
    if (!backend_) throw runtime::BackendError("no backend was built");
    platform::print_line("[Quorvel] Backend ready (" + role_ + "): " + std::string(backend_->name()));
    {
      std::lock_guard state(state_lock_);
      backend_facts_ = BackendFacts{std::string(backend_->name()), backend_->compute_backend()};
    }
    apply_threads();
  } catch (const std::exception& e) {
    // This leaves the role without a backend ("STUB mode"). The stored reason is what load_model
    // then reports.
    backend_.reset();
    platform::print_line(std::string("[Quorvel] WARNING: backend init failed (") + e.what() + ") \u2014 STUB mode");
    set_last_load_error(std::string("Quorvel couldn't start its inference backend. ") + e.what());
  }
}

std::optional<RoleInstance::BackendFacts> RoleInstance::backend_facts() const {
  std::lock_guard state(state_lock_);
  return backend_facts_;
}

int RoleInstance::apply_threads() {
  std::lock_guard role(lock_);
  const runtime::hardware::ThreadCounts counts = options_.thread_counts();
  // Away mode uses the reduced thread count. Without a backend, only the OpenMP count changes.
  const int threads = store::read(store::settings::AWAY_MODE) ? counts.away : counts.normal;
  runtime::hardware::set_omp_threads(threads);
  if (backend_) backend_->set_threads(threads);
  return threads;
}

bool RoleInstance::load_model(const std::string& name) {
  // The old error is cleared so that a successful load leaves none behind.
  set_last_load_error("");
  // The file is looked up before the role lock is taken, so a missing model fails without waiting
  // for a running turn.
  const std::optional<std::filesystem::path> file = find_model_file(name);
  if (!file) {
    set_last_load_error("Couldn't find \u201C" + name +
                        "\u201D. If you moved your models folder, set its new location in Settings \u2192 Models.");
    platform::print_line("[Quorvel] Model not found: " + name);
    return false;
  }

  std::lock_guard role(lock_);
  ensure_backend();
  // Without a backend the slot keeps the reason it could not start, which
  // says more than any load failure could.
  if (!backend_) return false;

  bool ok = false;
  try {
    // A negative stored context size becomes 0 before it is clamped to int.
    backend_->set_context(clamp_to_int(std::max<std::int64_t>(0, store::read(store::settings::CONTEXT_SIZE))));
    backend_->set_gpu_layers(runtime::hardware::effective_gpu_layers(store::read(store::settings::GPU_LAYERS), options_.edition));
    if (backend_->supports_moe_placement()) {
      const bool moe = runtime::gguf_head::model_shape(*file).is_moe();
      // CPU placement of experts applies only to MoE models. Dense models get 0 and placement off,
      // whatever the settings say.
      const int n_cpu_moe = moe ? clamp_to_int(std::max<std::int64_t>(0, store::read(store::settings::N_CPU_MOE))) : 0;
      backend_->set_moe_placement(store::read(store::settings::CPU_MOE) && moe, n_cpu_moe);
    }
    // The previous model is unloaded and marked as gone before the new load. A failed load
    // therefore leaves the role with nothing loaded.
    if (loaded_model()) {
      try {
        backend_->unload();
      } catch (...) {
      }
      set_loaded(std::nullopt, 0);
    }
    ok = backend_->load_model(file->string());
  } catch (const std::exception& e) {
    ok = false;
    // The backend's own message is kept when it set one, because it is usually more specific than
    // the exception text.
    if (backend_->last_error().empty()) backend_->set_last_error(e.what());
    platform::print_line(std::string("[Quorvel] load raised: ") + e.what());
  }

  // The architecture is read whatever the outcome, because both the success and the failure paths
  // record it.
  const std::string arch = runtime::gguf_head::model_arch(*file);
  if (ok) {
    std::int64_t max_ctx = 0;
    try {
      // If the backend cannot report its maximum context, it is recorded as 0.
      max_ctx = backend_->max_context();
    } catch (...) {
    }
    set_loaded(name, max_ctx);
    platform::print_line("[Quorvel] Success! Loaded (" + role_ + "): " + name);
    options_.compat_cache().remember_success(arch);
    return true;
  }

  const std::string backend_error = backend_->last_error();
  set_last_load_error(explain_load_failure(backend_error, *file));
  // Only errors that blame the architecture are cached as failures. Other errors may concern this
  // file alone.
  if (names_architecture(backend_error)) options_.compat_cache().remember_failure(arch, backend_error);
  return false;
}

RoleInstance::json RoleInstance::unload_model() {
  std::lock_guard role(lock_);
  const std::optional<std::string> previous = loaded_model();
  if (backend_) backend_->unload();
  set_loaded(std::nullopt, 0);
  if (previous) platform::print_line("[Quorvel] Unloaded (" + role_ + "): " + *previous);
  // "unloaded" is null when nothing was loaded, and the call still reports ok.
  return json{{"ok", true}, {"unloaded", previous ? json(*previous) : json(nullptr)}, {"role", role_}};
}

GenerateResponse RoleInstance::generate(runtime::GenerateRequest request, const runtime::StreamCallback& on_piece,
                                        std::chrono::steady_clock::time_point since) {
  std::lock_guard role(lock_);
  // A hosted model can serve the turn even when no local backend or model exists.
  std::shared_ptr<HostedModel> hosted = options_.sources().hosted_model();
  const std::optional<std::string> model = loaded_model();
  if (!hosted && (!backend_ || !model)) {
    GenerateResponse none;
    none.model = request.model;
    none.response = "No model loaded";
    return none;
  }
  // The slot refers to the role's conversation, last template and stop flag. The role lock stays
  // held for the whole turn.
  const TurnSlot slot{role_,         scope_, backend_.get(), model.value_or(""), conversation_, options_.sources(),
                      last_template_, stop_requested_};
  return Turn(slot, std::move(request), std::move(hosted)).run(on_piece, since);
}

bool RoleInstance::moe_supported() {
  std::lock_guard role(lock_);
  try {
    // Any exception from the backend query is treated as no support.
    return backend_ && backend_->supports_moe_placement();
  } catch (...) {
    return false;
  }
}

}  // namespace quorvel::engine
