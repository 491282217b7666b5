/*
 * Checks recommend(), which turns a memory reading in megabytes into an ordered record: memory in
 * GB, a recommended class, a note, quantisation advice, five classes each marked as fitting or
 * not, and a search link built on a base address.
 */
#include "diagnostics/firstrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::diagnostics {
namespace {

TEST(FirstRun, RecommendsTheLargestOrdinaryClassThatFits) {
  struct Case {
    // A json so that non-numbers such as "lots" reach recommend() unchanged.
    json ram_mb;
    double ram_gb;
    std::string recommended;
    std::string note_part;
    std::vector<bool> fits;  // tiny, small, medium, large, moe
  };
  // Zero, non-numeric and negative readings all count as unknown. Readings convert at 1024 MB per
  // GB: 15974.4 / 1024 = 15.6, which the note rounds to about 16. At 4 GB nothing fits, yet "tiny"
  // is still named.
  const std::vector<Case> cases{
      {0, 0.0, "small", "We couldn't read how much memory", {false, false, false, false, false}},
      {"lots", 0.0, "small", "We couldn't read how much memory", {false, false, false, false, false}},
      {-2048, 0.0, "small", "We couldn't read how much memory", {false, false, false, false, false}},
      {4096, 4.0, "tiny", "about 4 GB of memory, which is tight", {false, false, false, false, false}},
      {8192, 8.0, "small", "about 8 GB of memory, so anything up to roughly 5 GB", {true, true, false, false, false}},
      {12288, 12.0, "medium", "up to roughly 9 GB", {true, true, true, false, false}},
      {16384, 16.0, "medium", "about 16 GB", {true, true, true, false, false}},
      {22528, 22.0, "large", "up to roughly 19 GB", {true, true, true, true, false}},
      {32768, 32.0, "large", "about 32 GB of memory, so anything up to roughly 19 GB", {true, true, true, true, true}},
      {15974.4, 15.6, "medium", "about 16 GB", {true, true, true, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ram_mb.dump());
    const json r = recommend(c.ram_mb);
    EXPECT_DOUBLE_EQ(r["ram_gb"].get<double>(), c.ram_gb);
    EXPECT_EQ(r["recommended"], c.recommended);
    EXPECT_NE(r["note"].get<std::string>().find(c.note_part), std::string::npos) << r["note"];
    // ASSERT rather than EXPECT, so the loop below never indexes past a shorter list.
    ASSERT_EQ(r["classes"].size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(r["classes"][i]["fits"], c.fits[i]) << r["classes"][i]["key"];
  }
}

TEST(FirstRun, TheRecordKeepsItsKeysClassesAndSearchInOrder) {
  const json r = recommend(8192);
  std::vector<std::string> keys;
  for (const auto& [k, v] : r.items()) keys.push_back(k);
  const std::vector<std::string> expected{"ram_gb", "recommended", "note", "quant_advice", "classes", "search_url"};
  EXPECT_EQ(keys, expected);
  const json small = {{"key", "small"}, {"params", "7\u20139B"}, {"gb", 5}, {"label", "Medium (7\u20139 billion)"},
                      {"why", "The usual starting point. Handles general conversation, writing and light code well."},
                      {"fits", true}};
  EXPECT_EQ(r["classes"][1].dump(), small.dump());
  EXPECT_EQ(r["search_url"], "https://huggingface.co/models?library=gguf&sort=downloads");
  // A base address given as the second argument replaces the default host; the path and query stay
  // the same.
  EXPECT_EQ(recommend(8192, "http://127.0.0.1:9")["search_url"], "http://127.0.0.1:9/models?library=gguf&sort=downloads");
  EXPECT_TRUE(r["quant_advice"].get<std::string>().starts_with("Look for Q4_K_M in the filename."));
}

}  // namespace
}  // namespace quorvel::diagnostics
