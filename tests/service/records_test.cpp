/*
 * Pins the version string and the fallback for an empty version. It checks the edition used when
 * none is given, that a given edition passes through unchanged, and which edition names count as
 * GPU editions.
 */
#include "platform/records/records.h"

#include <gtest/gtest.h>

namespace quorvel::records {
namespace {

TEST(Records, VersionAndEditionFallbacks) {
  EXPECT_EQ(version(), "0.9.2");
  EXPECT_EQ(resolve_version(""), "0.1.0");

  Edition none = resolve_edition(nullptr);
  EXPECT_EQ(none.EDITION, "source");
  EXPECT_EQ(none.EDITION_LABEL, "Source checkout");
  EXPECT_EQ(none.PRODUCT_NAME, "Quorvel Inference");

  Edition vulkan{"vulkan", "Vulkan", "Quorvel Inference (Vulkan)"};
  EXPECT_EQ(resolve_edition(&vulkan).PRODUCT_NAME, "Quorvel Inference (Vulkan)");

  EXPECT_TRUE(is_gpu_edition("vulkan"));
  EXPECT_TRUE(is_gpu_edition("cuda13"));
  EXPECT_FALSE(is_gpu_edition("cpu"));
  EXPECT_FALSE(is_gpu_edition("source"));
}

}  // namespace
}  // namespace quorvel::records
