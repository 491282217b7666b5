#pragma once
// The program's identity: the version record and the edition record, both
// fixed at build time. Readers get the fallbacks when a record is missing.

#include <algorithm>
#include <array>
#include <string_view>

#include "platform/records/records_generated.h"

namespace quorvel::records {

struct Edition {
  std::string_view EDITION;        // "cpu", "vulkan", "cuda12", "cuda13", or "source"
  std::string_view EDITION_LABEL;  // shown to the user, e.g. "Vulkan"
  std::string_view PRODUCT_NAME;   // e.g. "Quorvel Inference (Vulkan)"
};

// What a build without an edition record reports.
inline constexpr Edition SOURCE_EDITION{"source", "Source checkout", "Quorvel Inference"};

// Editions that can offload to a graphics card.
inline constexpr std::array<std::string_view, 3> GPU_EDITIONS{"vulkan", "cuda12", "cuda13"};

// The version text to use given a version record ("0.1.0" when it is empty).
constexpr std::string_view resolve_version(std::string_view record) {
  return record.empty() ? std::string_view("0.1.0") : record;
}

// The edition to use given an edition record (the source fallback for none).
constexpr Edition resolve_edition(const Edition* record) {
  return record && !record->EDITION.empty() ? *record : SOURCE_EDITION;
}

// This build's product version, e.g. "0.9.2".
constexpr std::string_view version() { return resolve_version(QUORVEL_VERSION_RECORD); }

// This build's edition.
constexpr Edition edition() {
#if QUORVEL_HAS_EDITION_RECORD
  constexpr Edition record{QUORVEL_EDITION_RECORD_KEY, QUORVEL_EDITION_RECORD_LABEL, QUORVEL_EDITION_RECORD_PRODUCT};
  return resolve_edition(&record);
#else
  return resolve_edition(nullptr);
#endif
}

// True for the editions that can offload layers to a graphics card.
constexpr bool is_gpu_edition(std::string_view key) {
  return std::find(GPU_EDITIONS.begin(), GPU_EDITIONS.end(), key) != GPU_EDITIONS.end();
}

}  // namespace quorvel::records
