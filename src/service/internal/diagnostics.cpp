/*
 * Serves one route that asks the engine for the report, passing it a callback that runs the
 * preflight self-check. The route then writes the report to the data folder and returns its text
 * whether or not the write succeeded.
 */
#include "service/internal/diagnostics.h"

#include <ctime>
#include <exception>
#include <string>

#include "diagnostics/preflight.h"
#include "engine/models_dir.h"
#include "persistence/store.h"
#include "platform/atomic_write.h"
#include "service/internal/local_access.h"

namespace quorvel::service {

namespace {

std::string report_name() {
  // localtime_r fills the local tm rather than shared static storage. Two reports in the same
  // second get the same name.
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
  routes.get("/api/diagnostics", local_only(), [&engine, port = context.values.port](const Request&, Reply& reply) {
    // The self-check over the current models folder and port, without the
    // port check: the service holds the port itself.
    const std::string text = engine.diagnostics_text(
        [port] { return diagnostics::preflight::to_text(diagnostics::preflight::run(engine::MODELS_DIR(), port, false)); });
    // A failed write still answers 200 and still returns the text, with the error message and an
    // empty path.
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
