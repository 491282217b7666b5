#pragma once
// A backend over the optional native engine module (runtime/native_module.h).
// It passes the sampling values through and leaves the rest to the module;
// it has no MoE placement, no embedded template and no cache reset.

#include <memory>

#include "runtime/backend.h"

namespace quorvel::runtime {

class NativeModule;

class NativeBackend : public Backend {
 public:
  // Builds and initialises the module's engine with `threads`, then prints
  // "[Quorvel] Native backend initialised.". Throws BackendError when the
  // module cannot build its engine.
  NativeBackend(std::shared_ptr<const NativeModule> module, int threads, bool verbose = true);
  ~NativeBackend() override;

  // Frees the module's cached memory first, when it offers that. On failure
  // last_error() holds a sentence for the user.
  bool load_model(const std::string& path) override;

  // Hands the callback to the module unchanged; whether it honours a stop
  // request is the module's affair. A module error is thrown as BackendError.
  void generate_stream(const std::string& prompt, const GenerateRequest& params,
                       const StreamCallback& on_token) override;
  std::string generate(const std::string& prompt, const GenerateRequest& params) override;

  // The module's answers; "native", 0.0 and 0 when it cannot tell.
  std::string compute_backend() override;
  double ram_used_mb() override;
  std::int64_t max_context() override;

  // Sets OMP_NUM_THREADS for values above 0; nothing else.
  void set_threads(int threads) override;

 private:
  std::shared_ptr<const NativeModule> module_;
  void* engine_ = nullptr;
};

}  // namespace quorvel::runtime
