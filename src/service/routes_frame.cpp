#include "service/routes_frame.h"

#include <fstream>
#include <sstream>

namespace quorvel::service {

void register_frame_routes(RouteTable& routes, const ServiceValues& values) {
  const std::string version = values.version;
  const std::filesystem::path index = values.ui_dir / "index.html";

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
  routes.get("/", root);
  routes.get("/index.html", root);

  routes.get("/api/ping", [version](const Request&, Reply& reply) {
    reply.json(200, {{"quorvel", true}, {"version", version}});
  });
}

}  // namespace quorvel::service
