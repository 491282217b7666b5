#pragma once
// The optional native engine module, "libquorvel_inference.so": a shared
// library that, when installed, can run models instead of llama.cpp. It is
// not part of this program; the program runs entirely on llama.cpp without
// it. This header fixes the one thing the two sides share, a small C
// function table, and finds the library at run time.
//
// The module exports one C function, `quorvel_inference_api`, returning a
// pointer to a QuorvelNativeApi that lives as long as the library is loaded.
// Text crosses as UTF-8. Functions that can fail write a NUL-terminated
// message into the caller's `err` buffer (never more than `err_len` bytes).
// The optional entries may be null; the program then uses neutral values.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/shared_library.h"

extern "C" {

// The table layout this program was built for; a module reporting another
// version is refused.
#define QUORVEL_NATIVE_ABI 1u

// Sampling values of one generation call (stop strings are not passed).
struct QuorvelNativeParams {
  int32_t max_tokens;
  float temperature;
  float top_p;
  int32_t top_k;
  float repeat_penalty;
};

// Receives one piece of text (`done` 0), or the end (`done` 1, empty text).
// A non-zero result asks the module to stop generating.
typedef int (*QuorvelNativePieceFn)(const char* piece, size_t len, int done, void* user);

struct QuorvelNativeApi {
  uint32_t abi_version;  // QUORVEL_NATIVE_ABI

  // Builds and initialises an engine; null on failure (with `err`).
  void* (*engine_create)(int32_t threads, int verbose, char* err, size_t err_len);
  void (*engine_free)(void* engine);

  // 1 loaded, 0 refused, -1 failed (with `err`).
  int (*load_model)(void* engine, const char* path, char* err, size_t err_len);

  // Streams a completion through `on_piece`, ending with one done call.
  // 0 on success, -1 on failure (with `err`).
  int (*generate_stream)(void* engine, const char* prompt, QuorvelNativePieceFn on_piece, void* user,
                         const QuorvelNativeParams* params, char* err, size_t err_len);

  // The whole completion, handed to `sink` in one or more pieces (done 0
  // each). 0 on success, -1 on failure (with `err`).
  int (*generate)(void* engine, const char* prompt, const QuorvelNativeParams* params, QuorvelNativePieceFn sink,
                  void* user, char* err, size_t err_len);

  // Optional. What computes (for example "CUDA"); null when unknown.
  const char* (*active_backend)(void* engine);
  // Optional. Megabytes the model uses; negative when unknown.
  double (*ram_used_mb)(void* engine);
  // Optional. The loaded model's trained context in tokens; negative when unknown.
  int64_t (*max_context)(void* engine);
  // Optional. Releases memory the module keeps between models.
  void (*clear_cache)(void);
};

typedef const QuorvelNativeApi* (*QuorvelNativeApiFn)(void);

}  // extern "C"

namespace quorvel::runtime {

class NativeModule;

// The result of looking for the module: the module, or none and the reason.
struct NativeModuleLookup {
  std::shared_ptr<const NativeModule> module;
  std::string error;
};

// Looks for "libquorvel_inference.so" in the "build" folder beside
// `program_dir` (its sibling), then on the system's library search path.
// Never throws.
NativeModuleLookup find_native_module(const std::filesystem::path& program_dir);

// The same, beside the running program's own folder.
NativeModuleLookup find_native_module();

// A loaded native engine module. The library stays loaded as long as any
// holder (the backends built over it) keeps the object.
class NativeModule {
 public:
  ~NativeModule();
  NativeModule(const NativeModule&) = delete;
  NativeModule& operator=(const NativeModule&) = delete;

  // The module's function table.
  const QuorvelNativeApi& api() const { return *api_; }

 private:
  friend NativeModuleLookup find_native_module(const std::filesystem::path& program_dir);
  NativeModule(std::unique_ptr<platform::SharedLibrary> library, const QuorvelNativeApi* api)
      : library_(std::move(library)), api_(api) {}

  std::unique_ptr<platform::SharedLibrary> library_;
  const QuorvelNativeApi* api_;
};

}  // namespace quorvel::runtime
