#include "runtime/llama_info.h"

#include "llama.h"

namespace quorvel::runtime {

std::string llama_version_text() {
  const char* v = llama_version();
  return v ? v : "";
}

}  // namespace quorvel::runtime
