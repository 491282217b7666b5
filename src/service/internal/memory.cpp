/*
 * Serves the window's memory dialogs on top of the store. Listing, adding, exporting and both
 * imports pass the one scope SCOPE. Most routes map one or two body fields onto one store call and
 * report its outcome. The two imports differ. /api/memory/import hands a whole entry list to
 * store::import_memory. /api/memory/import_summary first narrows the offered facts with
 * summary_candidates, then stores them through import_facts, which falls back to one add_memory
 * call per fact when the batch throws. Every route is behind local_only.
 */
#include "service/internal/memory.h"

#include "engine/memory_import.h"
#include "persistence/memory_store.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/text.h"
#include "service/internal/fields.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

const std::string SCOPE(store::DEFAULT_SCOPE);

json import_prompts() {
  json prompts = json::object(), labels = json::object();
  // Entries are keyed by provider id, so two providers sharing an id would leave only the later
  // one.
  for (const engine::SummaryProvider& p : engine::SUMMARY_PROVIDERS) {
    prompts[std::string(p.id)] = engine::provider_prompt(p.id);
    labels[std::string(p.id)] = p.label;
  }
  return {{"prompts", prompts}, {"labels", labels}};
}

// The facts a summary import offers: the confirmed list when one is sent,
// else the facts parsed from the pasted text; texts only, trimmed, none
// empty.
json summary_candidates(const json& body) {
  json offered = json::array();
  const json* entries = fields::find(body, "entries");
  // A sent "entries" array wins even when empty. In that case "text" is not parsed at all, and the
  // route answers 400.
  if (entries && entries->is_array()) {
    offered = *entries;
  } else {
    for (std::string& fact : engine::parse_summary(fields::text(body, "text"))) offered.push_back(std::move(fact));
  }
  json kept = json::array();
  for (const json& item : offered) {
    // Non-string items are skipped, and texts that trim to nothing are dropped. For example, ["  a
    // ", 3, " "] keeps ["a"].
    if (!item.is_string()) continue;
    const std::string text(platform::trim(item.get_ref<const std::string&>()));
    if (!text.empty()) kept.push_back(text);
  }
  return kept;
}

// Stores the facts at once; should that fail, one at a time, so one bad
// write does not cost the others.
int import_facts(const json& facts) {
  try {
    // When the batch does not throw, its own count of stored facts is returned as is.
    return store::import_memory(facts, SCOPE);
  } catch (const std::exception& e) {
    platform::print_line(std::string("[Quorvel] import_memory batch failed (") + e.what() +
                         "); falling back to add_memory");
  }
  int added = 0;
  for (const json& fact : facts) {
    try {
      // A fact counts only when the returned entry's "text" is non-empty, the same test
      // /api/memory/add uses for "ok".
      if (!store::add_memory(fact.get<std::string>(), SCOPE)["text"].get_ref<const std::string&>().empty()) ++added;
    } catch (const std::exception& e) {
      platform::print_line(std::string("[Quorvel] add_memory failed: ") + e.what());
    }
  }
  return added;
}

}  // namespace

json memory_export_envelope(const json& entries, const std::string& version) {
  return {
      {"quorvel_memory", 1},
      {"kind", "memory"},
      {"app", "Quorvel Inference"},
      {"app_version", version},
      {"exported_at", platform::epoch_seconds()},
      {"entries", entries},
  };
}

void register_memory_routes(RouteTable& routes, const ServiceContext& context) {
  const Guard guard = local_only();

  routes.get("/api/memory", guard, [](const Request&, Reply& reply) {
    reply.json(200, {{"entries", store::list_memory(SCOPE)}});
  });

  routes.get("/api/memory/import_prompts", guard,
             [](const Request&, Reply& reply) { reply.json(200, import_prompts()); });

  routes.post("/api/memory/add", guard, [](const Request& req, Reply& reply) {
    json entry = store::add_memory(fields::text(req.body(), "text"), SCOPE);
    const bool stored = !entry["text"].get_ref<const std::string&>().empty();
    reply.json(200, {{"ok", stored}, {"entry", std::move(entry)}});
  });

  routes.post("/api/memory/update", guard, [](const Request& req, Reply& reply) {
    const bool found = store::update_memory(fields::text(req.body(), "id"), fields::text(req.body(), "text"));
    // Update and delete pass no scope. A false result from the store becomes a 404.
    reply.json(found ? 200 : 404, {{"ok", found}});
  });

  routes.post("/api/memory/delete", guard, [](const Request& req, Reply& reply) {
    const bool found = store::delete_memory(fields::text(req.body(), "id"));
    reply.json(found ? 200 : 404, {{"ok", found}});
  });

  routes.post("/api/memory/export", guard, [version = context.values.version](const Request&, Reply& reply) {
    reply.json(200, {{"ok", true}, {"memory", memory_export_envelope(store::list_memory(SCOPE), version)}});
  });

  // The envelope's format and version fields are not examined: any file
  // that carries a list of entries is taken.
  routes.post("/api/memory/import", guard, [](const Request& req, Reply& reply) {
    const json* memory = fields::find(req.body(), "memory");
    const json* items = nullptr;
    // A bare array is taken as the entries, and an object must hold an "entries" array. Anything
    // else, including a missing "memory", leaves items null.
    if (memory && memory->is_array()) {
      items = memory;
    } else if (memory && memory->is_object()) {
      auto it = memory->find("entries");
      if (it != memory->end() && it->is_array()) items = &*it;
    }
    if (!items) {
      reply.json(400, {{"ok", false}, {"error", "not a valid Quorvel memory file"}});
      return;
    }
    // This path has no per-entry fallback. The entries go to store::import_memory without being
    // checked here, and its returned count is answered as "added".
    reply.json(200, {{"ok", true}, {"added", store::import_memory(*items, SCOPE)}});
  });

  routes.post("/api/memory/parse_summary", guard, [](const Request& req, Reply& reply) {
    json facts = json::array();
    for (std::string& fact : engine::parse_summary(fields::text(req.body(), "text"))) facts.push_back(std::move(fact));
    const std::size_t count = facts.size();
    reply.json(200, {{"ok", true}, {"entries", std::move(facts)}, {"count", count}});
  });

  routes.post("/api/memory/import_summary", guard, [](const Request& req, Reply& reply) {
    const json facts = summary_candidates(req.body());
    if (facts.empty()) {
      reply.json(400, {{"ok", false}, {"error", "no memories to import"}});
      return;
    }
    const int added = import_facts(facts);
    // "submitted" is the count left after trimming, so an "added" below "submitted" means some
    // facts were not stored.
    reply.json(200, {{"ok", true}, {"added", added}, {"submitted", facts.size()}});
  });
}

}  // namespace quorvel::service
