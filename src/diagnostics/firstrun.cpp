/*
 * Turns a machine's installed memory, given in megabytes, into first-run download advice.
 * memory_gb turns the input into gigabytes and folds every unusable value into 0. fits asks
 * whether a class's typical file size plus HEADROOM_GB stays within that memory. recommend walks
 * the five size classes in order, marks each with its fit, and keeps the last fitting class that
 * is not the Mixture-of-Experts one. Its note is worded for unknown, tight or sufficient memory,
 * and its search link is built on the given site.
 */
#include "diagnostics/firstrun.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/text.h"

namespace quorvel::diagnostics {

namespace {

// One size class: `key` is the value stored as the recommendation, `gb` the typical file size in
// whole gigabytes that fits() compares, and `label` and `why` the text shown.
struct SizeClass {
  std::string_view key, params;
  int gb;
  std::string_view label, why;
};

// Keys and labels sit one size word apart ("small" is labelled Medium):
// both are what the window and stored answers already use.
constexpr std::array<SizeClass, 5> CLASSES{{
    {"tiny", "1\u20133B", 2, "Small (1\u20133 billion)",
     "Quick on any machine. Good for summarising, tidying text and simple questions; it will struggle with "
     "anything multi-step."},
    {"small", "7\u20139B", 5, "Medium (7\u20139 billion)",
     "The usual starting point. Handles general conversation, writing and light code well."},
    {"medium", "12\u201314B", 9, "Large (12\u201314 billion)",
     "Noticeably better reasoning and instruction-following. Slower, and wants a machine with room to spare."},
    {"large", "24\u201332B", 19, "Very large (24\u201332 billion)",
     "Close to what people mean by a capable assistant. Expect it to think at reading speed rather than "
     "instantly."},
    {"moe", "30B+ MoE", 20, "Mixture of Experts (30B and up)",
     "Big on disk but only a fraction runs per word, so it is often faster than a smaller ordinary model of the "
     "same file size. Worth a look once you have the disk space."},
}};

// Anything that is not a number, not finite, zero or negative gives 0, so 0 is the one "unknown"
// value callers test for; 16384 MB gives 16.0.
double memory_gb(const json& ram_mb) {
  if (!ram_mb.is_number()) return 0.0;
  const double gb = ram_mb.get<double>() / 1024.0;
  return std::isfinite(gb) && gb > 0.0 ? gb : 0.0;
}

std::string whole(double value) { return platform::fixed(value, 0); }

}  // namespace

const char* const QUANT_ADVICE =
    "Look for Q4_K_M in the filename. Quantisation is how much the model has been compressed: Q4_K_M is the usual "
    "sweet spot \u2014 noticeably smaller than the original with very little quality lost. Q5 and Q6 are slightly "
    "better and slightly bigger; Q8 is close to the original and roughly twice the size of Q4; Q2 and Q3 save space "
    "but start to make mistakes.";

bool fits(const json& ram_mb, double size_gb) {
  const double have = memory_gb(ram_mb);
  // With 16 GB, the 9 GB class fits (9 + 3 = 12 ≤ 16) and the 19 GB class does not (22 > 16).
  return have > 0.0 && size_gb + HEADROOM_GB <= have;
}

json recommend(const json& ram_mb, const std::string& site) {
  const double have = memory_gb(ram_mb);
  json classes = json::array();
  const SizeClass* pick = nullptr;
  for (const SizeClass& c : CLASSES) {
    const bool fit = fits(ram_mb, c.gb);
    classes.push_back({{"key", c.key}, {"params", c.params}, {"gb", c.gb}, {"label", c.label}, {"why", c.why},
                       {"fits", fit}});
    // The classes ascend by size, so the last fitting one is the largest; for 16384 MB the tiny,
    // small and medium classes fit, large and moe do not, and the pick is "medium".
    if (fit && c.key != "moe") pick = &c;
  }
  std::string recommended, note;
  // This case is tested first because unknown memory makes every fits() false, which would
  // otherwise fall through to the "tight" branch.
  if (have == 0.0) {
    recommended = "small";
    note = "We couldn't read how much memory this machine has, so this is a safe starting point rather than a "
           "tailored one.";
  } else if (!pick) {
    recommended = "tiny";
    note = "This machine reports about " + whole(have) +
           " GB of memory, which is tight. Start small \u2014 a bigger model will still run, but it will read from "
           "disk as it goes and be very slow.";
  } else {
    recommended = pick->key;
    note = "This machine reports about " + whole(have) + " GB of memory, so anything up to roughly " +
           std::to_string(pick->gb) + " GB will run comfortably.";
  }
  // ram_gb is rounded to one decimal, so 15.94 is reported as 15.9.
  return {
      {"ram_gb", std::round(have * 10.0) / 10.0},
      {"recommended", recommended},
      {"note", note},
      {"quant_advice", QUANT_ADVICE},
      {"classes", classes},
      {"search_url", site + "/models?library=gguf&sort=downloads"},
  };
}

}  // namespace quorvel::diagnostics
