#include "service/internal/frame.h"

#include <fstream>
#include <sstream>

#include "service/internal/local_access.h"

namespace quorvel::service {

void register_frame_routes(RouteTable& routes, const ServiceContext& context) {
  const std::string version = context.values.version;
  const std::filesystem::path index = context.values.ui_dir / "index.html";

  // The launcher tells this service from another program on the port by the
  // "quorvel" key, so the root answers with it too when there is no page.
  Route root = [version, index](const Request&, Reply& reply) {
    std::ifstream f(index, std::ios::binary);
    if (f) {
      std::ostringstream bytes;
      bytes << f.rdbuf();
      reply.bytes(200, "text/html; charset=utf-8", bytes.str());
      return;
    }
    reply.json(200, {{"quorvel", true}, {"version", version}, {"error", "ui/index.html not found"}});
  };
  const Guard open;
  routes.get("/", open, root);
  routes.get("/index.html", open, root);

  routes.get("/api/ping", local_only(), [version](const Request&, Reply& reply) {
    reply.json(200, {{"quorvel", true}, {"version", version}});
  });
}

}  // namespace quorvel::service
