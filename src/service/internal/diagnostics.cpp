#include "service/internal/diagnostics.h"

#include <ctime>
#include <exception>
#include <string>

#include "persistence/store.h"
#include "platform/atomic_write.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

std::string report_name() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32] = {};
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return std::string("quorvel-report-") + stamp + ".txt";
}

}  // namespace

void register_diagnostics_routes(RouteTable& routes, const ServiceContext& context) {
  engine::QuorvelEngine& engine = context.engine;
  routes.get("/api/diagnostics", local_only(), [&engine](const Request&, Reply& reply) {
    const std::string text = engine.diagnostics_text();
    try {
      const std::filesystem::path path = store::APP_DIR() / report_name();
      platform::atomic_write(path, text);
      reply.json(200, {{"ok", true}, {"path", path.string()}, {"text", text}});
    } catch (const std::exception& e) {
      reply.json(200, {{"ok", false}, {"path", ""}, {"text", text}, {"error", e.what()}});
    }
  });
}

}  // namespace quorvel::service
