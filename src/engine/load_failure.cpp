/*
 * The path overload measures the model file and the free RAM, then hands both figures to the
 * numeric overload, which adds the too-large note to the backend's message.
 */
#include "engine/load_failure.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "platform/text.h"
#include "runtime/hardware.h"

namespace quorvel::engine {

namespace {

using runtime::hardware::BYTES_PER_GB;

std::string one_decimal(double value) { return platform::fixed(value, 1); }

}  // namespace

std::string explain_load_failure(std::string_view backend_error, double size_gb, double free_gb) {
  std::string text(backend_error.empty() ? LOAD_FAILED : backend_error);
  // Example: size 7.5 GB against 8.0 free is over 7.2, so the note is added; against 9.0 free the
  // bound is 8.1, so it is not.
  if (size_gb > 0 && free_gb > 0 && size_gb > 0.9 * free_gb) {
    text += " This model is about " + one_decimal(size_gb) + " GB and only roughly " + one_decimal(free_gb) +
            " GB of memory is free right now, so it may simply be too large for this machine.";
  }
  return text;
}

std::string explain_load_failure(std::string_view backend_error, const std::filesystem::path& file) {
  double size_gb = 0.0;
  double free_gb = 0.0;
  try {
    std::error_code ec;
    const auto bytes = std::filesystem::file_size(file, ec);
    // If the size cannot be read it stays 0, which suppresses the note.
    if (!ec) size_gb = static_cast<double>(bytes) / BYTES_PER_GB;
    const runtime::hardware::HardwareInfo hw = runtime::hardware::hardware_info();
    // Used RAM above the total is clamped to 0 free; MB become GB by dividing by 1024.
    free_gb = std::max(0.0, (hw.ram_total_mb - hw.ram_used_mb) / 1024.0);
  } catch (...) {
  }
  return explain_load_failure(backend_error, size_gb, free_gb);
}

}  // namespace quorvel::engine
