/*
 * Gives the Backend base class its fallback behaviour for each optional operation and builds a
 * concrete backend from a name. The base generate() runs on top of the subclass's generate_stream,
 * and make_backend picks NativeBackend or CompatBackend after folding the name to lower case.
 */
#include "runtime/backend.h"

#include "runtime/compat_backend.h"
#include "runtime/native_backend.h"
#include "runtime/native_module.h"

namespace quorvel::runtime {

Backend::~Backend() = default;

void Backend::unload() {}

std::string Backend::generate(const std::string& prompt, const GenerateRequest& params) {
  std::string text;
  // The callback keeps each non-final piece and always returns false, so the stream is never
  // stopped early; the final ("", true) call adds nothing, and an exception from generate_stream
  // leaves this method without a result.
  generate_stream(prompt, params, [&text](std::string_view piece, bool done) {
    if (!done) text.append(piece);
    return false;
  });
  return text;
}

std::string Backend::compute_backend() { return std::string(name()); }

double Backend::ram_used_mb() { return 0.0; }

std::int64_t Backend::max_context() { return 0; }

void Backend::set_context(int) {}

void Backend::set_threads(int) {}

void Backend::set_gpu_layers(int) {}

bool Backend::supports_moe_placement() { return false; }

void Backend::set_moe_placement(bool, int) {}

std::optional<std::string> Backend::chat_template_prompt(const std::string&, const std::vector<Message>&) {
  return std::nullopt;
}

void Backend::clear_cache() {}

ComputeStatus Backend::compute_status() { return ComputeStatus{}; }

std::unique_ptr<Backend> make_backend(std::string_view name, std::shared_ptr<const NativeModule> engine_module,
                                      int threads, int n_ctx) {
  std::string kind(name);
  // Only A-Z are folded, so "COMPAT" or "Native" match, while any other byte is compared
  // unchanged.
  for (char& c : kind) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // An empty name chooses the native backend, the same as "native".
  if (kind.empty()) kind = "native";
  if (kind == "native") {
    if (!engine_module) throw BackendError("native backend requires the compiled engine module");
    // The module picks its own context size; only the thread count is its to take.
    return std::make_unique<NativeBackend>(std::move(engine_module), threads);
  }
  if (kind == "compat") return std::make_unique<CompatBackend>(threads, n_ctx);
  // The message shows the folded name: "Foo" is reported as 'foo'.
  throw BackendError("unknown backend '" + kind + "' — use 'native' or 'compat'");
}

}  // namespace quorvel::runtime
