// What a turn may draw on besides the local model: saved facts, earlier
// chats, the web and hosted models. None is offered yet; each answers as if
// nothing were stored and everything were switched off, so a turn is one
// local pass over the conversation.

#include "engine/role_instance.h"

namespace quorvel::engine {

std::optional<RoleInstance::Recall> RoleInstance::find_recall(const std::string&) { return std::nullopt; }

MemoryLister RoleInstance::saved_memory() const { return {}; }

bool RoleInstance::web_search_available() const { return false; }

bool RoleInstance::cloud_active() const { return false; }

}  // namespace quorvel::engine
