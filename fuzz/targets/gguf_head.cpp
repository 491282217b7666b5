// The GGUF header reader over any file: it must never read past what the
// file holds, allocate what a count merely claims, or recurse without end.
//
// The public calls keep every answer by path for the life of the process,
// so each input would stay in memory (and libFuzzer's leak check would scan
// the heap after every one); the readers behind the cache are reached
// directly instead, by compiling the reader into this target.

#include "runtime/gguf_head.cpp"

#include "fuzz_input.h"

using namespace quorvel;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path file = fuzz::scratch_folder() / "model.gguf";
  fuzz::write_file(file, std::string_view(reinterpret_cast<const char*>(data), size));
  (void)runtime::gguf_head::read_gguf_shape(file);
  (void)runtime::gguf_head::read_gguf_arch(file);
  return 0;
}
