#pragma once
// The real engine service for window tests: `quorvel --server` on a free
// port with a data folder and a models folder of its own, which can be
// stopped and started again on the same port.

#include <QString>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/service_process.h"
#include "support/temp_dir.h"

namespace quorvel::test {

// A file of the models folder: `name` (may hold a sub-folder) made from the
// generated model `source`, grown to `size_bytes` with a sparse tail when
// that is larger than the model (so listings show real-looking sizes).
struct ModelFile {
  std::string name;
  std::string source = "tiny-dense.gguf";
  std::uint64_t size_bytes = 0;
};

class LiveEngine {
 public:
  explicit LiveEngine(const std::vector<ModelFile>& models, bool start_now = true);

  void start();
  void stop();

  int port() const { return port_; }
  QString base() const;
  const std::filesystem::path& data_folder() const { return data_; }

 private:
  TempDir home_;
  std::filesystem::path data_;
  int port_;
  std::unique_ptr<ServiceProcess> service_;
};

// Calls `ready` through the event loop until it is true or `ms` passed.
bool wait_until(const std::function<bool()>& ready, int ms = 30000);

}  // namespace quorvel::test
