#include "runtime/jinja_template.h"

#include "chat-auto-parser.h"
#include "chat.h"

namespace quorvel::runtime {

struct JinjaChatTemplate::Impl {
  common_chat_template tmpl;
  Impl(const std::string& source, const std::string& eos) : tmpl(source, "", eos) {}
};

JinjaChatTemplate::JinjaChatTemplate(const std::string& source, const std::string& eos_text)
    : impl_(std::make_unique<Impl>(source, eos_text)) {}

JinjaChatTemplate::~JinjaChatTemplate() = default;

std::string JinjaChatTemplate::render(const std::string& system, const std::vector<Message>& messages) const {
  common_json list = common_json::array();
  if (!system.empty()) list.push_back({{"role", "system"}, {"content", system}});
  for (const Message& msg : messages) list.push_back({{"role", msg.role}, {"content", msg.content}});

  // The direct render applies the template as written: the specialised
  // handlers and parser builders of common_chat_templates_apply would
  // rewrite prompts of known models and may throw on unusual templates.
  autoparser::generation_params inputs;
  inputs.messages = std::move(list);
  inputs.add_generation_prompt = true;
  return common_chat_template_direct_apply(impl_->tmpl, inputs);
}

}  // namespace quorvel::runtime
