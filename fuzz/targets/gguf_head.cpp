// The GGUF header reader over any file: it must never read past what the
// file holds, allocate what a count merely claims, or recurse without end.

#include <string>

#include "fuzz_input.h"
#include "runtime/gguf_head.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Answers are cached by path, so every input gets a name of its own.
  static std::uint64_t count = 0;
  const std::filesystem::path file = fuzz::scratch_folder() / ("model-" + std::to_string(count++) + ".gguf");
  fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  const runtime::gguf_head::ModelShape shape = runtime::gguf_head::model_shape(file);
  const std::string arch = runtime::gguf_head::model_arch(file);
  // The first architecture pair ends the name's search; the shape keeps the
  // last one, so the two agree only when the name is found at all.
  if (arch.empty()) std::abort();
  (void)shape;
  std::filesystem::remove(file);
  return 0;
}
