#pragma once
// A model's own chat template, parsed once and rendered through llama.cpp's
// Jinja engine. This is the one place that uses llama.cpp's common library,
// which brings its own copy of nlohmann json; keeping it behind this
// interface keeps that copy out of every other file.

#include <memory>
#include <string>
#include <vector>

#include "runtime/generate_request.h"

namespace quorvel::runtime {

class JinjaChatTemplate {
 public:
  // Parses `source`; `eos_text` becomes the template's eos_token and
  // bos_token stays empty (tokenising the prompt adds BOS itself). Throws
  // std::exception when the template does not parse.
  JinjaChatTemplate(const std::string& source, const std::string& eos_text);
  ~JinjaChatTemplate();
  JinjaChatTemplate(const JinjaChatTemplate&) = delete;
  JinjaChatTemplate& operator=(const JinjaChatTemplate&) = delete;

  // The prompt for `messages`, with a leading system message when `system`
  // is not empty, and the generation prompt added. Throws on render errors.
  std::string render(const std::string& system, const std::vector<Message>& messages) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvel::runtime
