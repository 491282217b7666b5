/*
 * Adapts the native engine module's C function table to the Backend interface. The constructor
 * creates one engine handle and the destructor frees it; load, generation and the status queries
 * each call the table with that handle. Generation passes a CallbackBridge as the callback's user
 * pointer, so each piece reaches either the caller's callback or a string, and an exception thrown
 * there is held until the module returns. Module messages arrive in a 1024-byte buffer and become
 * BackendError text or console output.
 */
#include "runtime/native_backend.h"

#include <array>
#include <exception>
#include <string_view>

#include "platform/console.h"
#include "platform/environment.h"
#include "runtime/native_module.h"

namespace quorvel::runtime {

namespace {

using ErrorBuffer = std::array<char, 1024>;

// Copies the request's sampling values into the module's C struct, narrowing the doubles to float;
// the struct has no field for stop strings.
QuorvelNativeParams native_params(const GenerateRequest& p) {
  return QuorvelNativeParams{p.max_tokens, static_cast<float>(p.temperature), static_cast<float>(p.top_p), p.top_k,
                             static_cast<float>(p.repeat_penalty)};
}

// Each buffer is zero-initialised before the call, so a module that writes no message leaves an
// empty string and the fallback is used.
std::string error_text(const ErrorBuffer& err, std::string_view fallback) {
  std::string_view text(err.data(), std::char_traits<char>::length(err.data()));
  return text.empty() ? std::string(fallback) : std::string(text);
}

// Carries a C++ callback through the module's C interface. An exception must
// not unwind through the module's frames, so it is kept here, the module is
// asked to stop, and the exception is thrown again once the module returns.
struct CallbackBridge {
  const StreamCallback* on_token = nullptr;
  std::string* sink = nullptr;
  std::exception_ptr failure;

  // The result goes back to the module as its stop request: 1 once an exception has been caught,
  // so no more user code runs, otherwise what the handler decides. A null piece is read as empty
  // text.
  static int call(const char* piece, size_t len, int done, void* user) {
    auto* self = static_cast<CallbackBridge*>(user);
    if (self->failure) return 1;
    try {
      std::string_view text(piece ? piece : "", piece ? len : 0);
      // In sink mode the final done call carries no text and is skipped, and the module is never
      // asked to stop.
      if (self->sink) {
        if (!done) self->sink->append(text);
        return 0;
      }
      return (*self->on_token)(text, done != 0) ? 1 : 0;
    } catch (...) {
      self->failure = std::current_exception();
      return 1;
    }
  }
};

}  // namespace

NativeBackend::NativeBackend(std::shared_ptr<const NativeModule> module, int threads, bool verbose)
    : Backend("native"), module_(std::move(module)) {
  if (!module_) throw BackendError("native backend requires the compiled engine module");
  ErrorBuffer err{};
  engine_ = module_->api().engine_create(threads, verbose ? 1 : 0, err.data(), err.size());
  if (!engine_) throw BackendError(error_text(err, "the native engine could not be initialised"));
  platform::print_line("[Quorvel] Native backend initialised.");
}

// engine_free runs in the body, before the module_ member is released, so the library that
// provides it is still loaded.
NativeBackend::~NativeBackend() {
  if (engine_) module_->api().engine_free(engine_);
}

bool NativeBackend::load_model(const std::string& path) {
  const QuorvelNativeApi& api = module_->api();
  if (api.clear_cache) api.clear_cache();
  ErrorBuffer err{};
  int result = api.load_model(engine_, path.c_str(), err.data(), err.size());
  // -1 comes with a module message, which goes to the console while the user gets a general
  // sentence; 0 means the module refused the file.
  if (result < 0) {
    set_last_error(
        "The model couldn't be loaded. This usually means there wasn't enough memory for it at the current context "
        "size, or the file is unsupported, incomplete, or corrupt.");
    platform::print_line("[Quorvel] native load failed: " + error_text(err, "unknown error"));
    return false;
  }
  if (result == 0) {
    set_last_error("The model couldn't be loaded — it may be an unsupported, incomplete, or corrupt file.");
    return false;
  }
  set_last_error("");
  return true;
}

void NativeBackend::generate_stream(const std::string& prompt, const GenerateRequest& params,
                                    const StreamCallback& on_token) {
  CallbackBridge bridge;
  bridge.on_token = &on_token;
  QuorvelNativeParams p = native_params(params);
  ErrorBuffer err{};
  int rc = module_->api().generate_stream(engine_, prompt.c_str(), &CallbackBridge::call, &bridge, &p, err.data(),
                                          err.size());
  // A caught callback exception takes precedence over the return code, so the caller sees its own
  // exception rather than a BackendError.
  if (bridge.failure) std::rethrow_exception(bridge.failure);
  if (rc != 0) throw BackendError(error_text(err, "native generation failed"));
}

std::string NativeBackend::generate(const std::string& prompt, const GenerateRequest& params) {
  std::string text;
  CallbackBridge bridge;
  bridge.sink = &text;
  QuorvelNativeParams p = native_params(params);
  ErrorBuffer err{};
  int rc = module_->api().generate(engine_, prompt.c_str(), &p, &CallbackBridge::call, &bridge, err.data(), err.size());
  if (bridge.failure) std::rethrow_exception(bridge.failure);
  if (rc != 0) throw BackendError(error_text(err, "native generation failed"));
  return text;
}

std::string NativeBackend::compute_backend() {
  const QuorvelNativeApi& api = module_->api();
  const char* label = api.active_backend ? api.active_backend(engine_) : nullptr;
  return label && *label ? std::string(label) : std::string("native");
}

double NativeBackend::ram_used_mb() {
  const QuorvelNativeApi& api = module_->api();
  double mb = api.ram_used_mb ? api.ram_used_mb(engine_) : -1.0;
  // A missing entry and a negative answer both give 0; for example, -1.0 from the module reports
  // 0.0.
  return mb >= 0.0 ? mb : 0.0;
}

std::int64_t NativeBackend::max_context() {
  const QuorvelNativeApi& api = module_->api();
  std::int64_t n = api.max_context ? api.max_context(engine_) : -1;
  return n >= 0 ? n : 0;
}

void NativeBackend::set_threads(int threads) {
  // A count of zero or below leaves the environment untouched.
  if (threads > 0) platform::set_env("OMP_NUM_THREADS", std::to_string(threads));
}

}  // namespace quorvel::runtime
