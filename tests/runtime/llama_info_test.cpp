/*
 * Checks that the linked llama.cpp reports a non-empty version text.
 */
#include "runtime/llama_info.h"

#include <gtest/gtest.h>

TEST(LlamaLink, ReportsItsVersion) { EXPECT_FALSE(quorvel::runtime::llama_version_text().empty()); }
