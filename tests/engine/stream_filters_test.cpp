// The stop filter and the think stripper, streaming and whole-text, the
// reasoning rules for the prompt, and token masking.
//
// The filters' main promise is that the way a text is cut into pieces never
// changes what comes out, so one table of cases is fed whole, cut at every
// byte position, cut at every pair of positions, and one byte at a time.

#include "engine/stream_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/prompt_templates.h"
#include "engine/reasoning.h"
#include "engine/redact.h"

namespace quorvel::engine {
namespace {

using Stops = std::vector<std::string>;

// Which filters a case runs through; Both is the generation pipeline's
// chain: the stop filter first, then the stripper on what it lets through.
enum class Chain { Stop, Think, Both };

// One table row. in_think starts the stripper as if the prompt had opened a block. hit is the
// expected stop.hit() at the end and is checked only for rows that run the stop filter.
struct FilterCase {
  const char* what;
  Chain chain;
  Stops stops;
  bool in_think;
  std::string input;
  std::string expected;
  bool hit;
};

// Output gathered from every feed and flush, plus the stop filter's final hit state.
struct Result {
  std::string text;
  bool hit = false;
};

// Pieces are fed in order and then flushed. The flush is needed because both filters hold back a
// tail that could still start a marker or tag, and that tail, like "</s" in "Answer </s", comes
// out only there.
Result run(const FilterCase& c, const std::vector<std::string_view>& pieces) {
  StopFilter stop(c.stops);
  ThinkStripper think(c.in_think);
  Result r;
  for (std::string_view piece : pieces) {
    switch (c.chain) {
      case Chain::Stop:
        r.text += stop.feed(piece);
        break;
      case Chain::Think:
        r.text += think.feed(piece);
        break;
      case Chain::Both: {
        // Only what the stop filter releases reaches the stripper, so nothing after a marker ever
        // gets there. In "<think>a <|im_end|> b</think>Answer" the stripper sees only "<think>a ",
        // an unclosed block with no answer, and gives "a ".
        const std::string_view passed = stop.feed(piece);
        if (!passed.empty()) r.text += think.feed(passed);
        break;
      }
    }
  }
  switch (c.chain) {
    case Chain::Stop:
      r.text += stop.flush();
      break;
    case Chain::Think:
      r.text += think.flush();
      break;
    case Chain::Both: {
      // The stop filter's held tail is still stripper input, so it is fed in before the stripper's
      // own flush.
      const std::string tail(stop.flush());
      r.text += think.feed(tail);
      r.text += think.flush();
      break;
    }
  }
  r.hit = stop.hit();
  return r;
}

// Brackets each piece, so a failure names the cut: pieces "ab" and "c" print as "[ab][c]".
std::string show(const std::vector<std::string_view>& pieces) {
  std::string s;
  for (std::string_view p : pieces) s += "[" + std::string(p) + "]";
  return s;
}

// ALL_MARKERS holds the contents of ALL_TURN_MARKERS, for rows that need several markers at once.
const Stops CHATML = stop_sequences("chatml");
const Stops MISTRAL = stop_sequences("mistral");
const Stops ALL_MARKERS(ALL_TURN_MARKERS.begin(), ALL_TURN_MARKERS.end());

// A held start that fails is released as text, so "</ s>" passes, and "<<</s>" cuts at the true
// start. Among several markers the earliest position wins, and when a longer marker fails a
// shorter one can still match inside it. The stripper wants lower-case tags, shows an unclosed
// block only when no answer came before it, and ends a block at the first closing tag of either
// form.
const std::vector<FilterCase> FILTER_CASES = {
    // Stop filter.
    {"no markers pass everything", Chain::Stop, {}, false, "Hello <|im_end|> world", "Hello <|im_end|> world", false},
    {"cut at a chatml marker", Chain::Stop, CHATML, false, "Hello there<|im_end|>\n<|im_start|>user\nmore",
     "Hello there", true},
    {"a marker as the first thing", Chain::Stop, CHATML, false, "<|im_end|>rest", "", true},
    {"an unfinished marker at the end comes back", Chain::Stop, MISTRAL, false, "Answer </s", "Answer </s", false},
    {"look-alikes pass", Chain::Stop, MISTRAL, false, "a < b, [IN] c </ s> <</s", "a < b, [IN] c </ s> <</s", false},
    {"repeated marker starts", Chain::Stop, MISTRAL, false, "x <<</s>y", "x <<", true},
    {"earliest of several markers", Chain::Stop, ALL_MARKERS, false,
     "Sure.<|start_header_id|>user<|end_header_id|>hi<|eot_id|>", "Sure.", true},
    {"the longest marker", Chain::Stop, ALL_MARKERS, false, "Done<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|>", "Done",
     true},
    {"empty markers are dropped", Chain::Stop, {"", "END"}, false, "abcENDdef", "abc", true},
    {"multi-byte text around a marker", Chain::Stop, MISTRAL, false, "café — naïve 🎉</s>after", "café — naïve 🎉", true},
    {"a multi-byte marker", Chain::Stop, {"。\n用户"}, false, "你好。世界。\n用户：谁", "你好。世界", true},
    {"a marker sharing a lead byte with the text", Chain::Stop, {"é!"}, false, "àè?àé!x", "àè?à", true},
    {"a multi-byte marker that never completes", Chain::Stop, {"→|"}, false, "a→b→", "a→b→", false},
    {"a short marker inside a longer one's start",
     Chain::Stop,
     {"\nUser:", "User"},
     false,
     "Hi\nUser: more",
     "Hi",
     true},
    {"the longer marker fails, the shorter holds",
     Chain::Stop,
     {"\nUser:", "User"},
     false,
     "Hi\nUser said",
     "Hi\n",
     true},

    // Think stripper.
    {"a block and a blank line before the answer",
     Chain::Think,
     {},
     false,
     "<think>Let me see.\nYes.</think>\n\nThe answer.",
     "The answer.",
     false},
    {"nothing to strip",
     Chain::Think,
     {},
     false,
     "Plain answer, with a < sign and <b>bold</b>",
     "Plain answer, with a < sign and <b>bold</b>",
     false},
    {"the long tag form", Chain::Think, {}, false, "<thinking>hmm</thinking>Answer", "Answer", false},
    {"upper-case tags are not tags", Chain::Think, {}, false, "<THINK>r</THINK> A", "<THINK>r</THINK> A", false},
    {"an unclosed block with no answer shows the reasoning",
     Chain::Think,
     {},
     false,
     "<think>\n  only reasoning here",
     "only reasoning here",
     false},
    {"an unclosed block after the answer is dropped",
     Chain::Think,
     {},
     false,
     "Answer <think>more thoughts",
     "Answer ",
     false},
    {"the prompt opened the block", Chain::Think, {}, true, "reasoning</think>\n\nAnswer", "Answer", false},
    {"the prompt opened the block, never closed", Chain::Think, {}, true, "  just thinking", "just thinking", false},
    {"two blocks", Chain::Think, {}, false, "<think>a</think>One <think>b</think>two", "One two", false},
    {"an unfinished tag at the end comes back", Chain::Think, {}, false, "Answer <thi", "Answer <thi", false},
    {"closing with the other form", Chain::Think, {}, false, "<think>a</thinking>b</think>c", "b</think>c", false},
    {"nested opening tags", Chain::Think, {}, false, "<think><think>x</think>y</think>z", "y</think>z", false},
    {"multi-byte reasoning and answer",
     Chain::Think,
     {},
     false,
     "<think>思考… ok</think>答案：42 🎉",
     "答案：42 🎉",
     false},
    {"whitespace before the block and the answer",
     Chain::Think,
     {},
     false,
     "  \n<think>x</think>  \n Answer",
     "Answer",
     false},
    {"whitespace inside the answer stays", Chain::Think, {}, false, "A<think>x</think>  B", "A  B", false},
    {"a stray closing tag passes", Chain::Think, {}, false, "x</think>y", "x</think>y", false},

    // Both, as the pipeline chains them.
    {"reasoning, answer, then the next turn", Chain::Both, CHATML, false,
     "<think>plan</think>Answer.<|im_end|>\n<|im_start|>user", "Answer.", true},
    {"a marker inside the reasoning ends it all", Chain::Both, CHATML, false, "<think>a <|im_end|> b</think>Answer",
     "a ", true},
    {"an unfinished marker after the answer", Chain::Both, MISTRAL, false, "<think>x</think>Fine </s", "Fine </s",
     false},
};

// Each case runs whole, one byte per piece, at every single cut and at every pair of cuts. For a
// 10-byte input that is 9 two-piece runs and 36 three-piece runs. Cuts therefore fall inside
// markers, tags and multi-byte characters.
TEST(StreamFilters, EveryCaseGivesTheSameOutputHoweverItIsCut) {
  for (const FilterCase& c : FILTER_CASES) {
    SCOPED_TRACE(c.what);
    const std::string_view in(c.input);
    const auto check = [&](const std::vector<std::string_view>& pieces) {
      const Result r = run(c, pieces);
      EXPECT_EQ(r.text, c.expected) << show(pieces);
      if (c.chain != Chain::Think) {
        EXPECT_EQ(r.hit, c.hit) << show(pieces);
      }
    };

    check({in});
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < in.size(); ++i) bytes.push_back(in.substr(i, 1));
    check(bytes);
    for (std::size_t i = 1; i < in.size(); ++i) check({in.substr(0, i), in.substr(i)});
    for (std::size_t i = 1; i < in.size(); ++i)
      for (std::size_t j = i + 1; j < in.size(); ++j) check({in.substr(0, i), in.substr(i, j - i), in.substr(j)});

    // The whole-text cut agrees with the streaming one.
    if (c.chain == Chain::Stop) {
      // truncate_at_stop is the whole-text form; for Stop rows it must agree with the streamed
      // output.
      EXPECT_EQ(truncate_at_stop(in, c.stops), c.expected);
    }
  }
}

// What each piece yields on its own, where the moment matters.
TEST(StreamFilters, PiecesAreReleasedAsSoonAsTheyCannotBeATag) {
  // yields[i] is what feed returns for piece i alone, and hit_after[i] is hit() right after that
  // piece.
  struct Step {
    const char* what;
    Chain chain;
    Stops stops;
    std::vector<std::string> pieces;
    std::vector<std::string> yields;  // one per piece
    std::string flushed;
    std::vector<bool> hit_after;  // one per piece, stop filter only
  };
  // The stop filter releases text up to a possible marker start at once and holds only that start:
  // "a </" gives "a ", then "b" releases "</b". hit turns true on the piece that completes a
  // marker and stays true, and later pieces yield nothing. The stripper holds a trailing "<",
  // yields nothing inside a block, and gives an unclosed block's reasoning only at flush, trimmed.
  const std::vector<Step> steps = {
      {"a tag split after three bytes",
       Chain::Think,
       {},
       {"<th", "ink>reasoning</think>Answer"},
       {"", "Answer"},
       "",
       {}},
      {"a trailing < is held", Chain::Think, {}, {"Hello <"}, {"Hello "}, "<", {}},
      {"an unclosed block yields only at the end",
       Chain::Think,
       {},
       {"<think>", " step one,", " step two"},
       {"", "", ""},
       "step one, step two",
       {}},
      {"answer text before an unclosed block", Chain::Think, {}, {"Answer ", "<think>x"}, {"Answer ", ""}, "", {}},
      {"blank lines after the block are not shown",
       Chain::Think,
       {},
       {"<think>x</think>\n", "\n", "Yes"},
       {"", "", "Yes"},
       "",
       {}},
      {"a split marker hits on its last piece",
       Chain::Stop,
       CHATML,
       {"Hi<|im_", "end|>more", "again"},
       {"Hi", "", ""},
       "",
       {false, true, true}},
      {"an unfinished marker is held until the end", Chain::Stop, MISTRAL, {"Answer </s"}, {"Answer "}, "</s", {false}},
      {"a held start that fails is released at once",
       Chain::Stop,
       MISTRAL,
       {"a </", "b"},
       {"a ", "</b"},
       "",
       {false, false}},
      {"no markers: every piece as it is",
       Chain::Stop,
       {},
       {"<|im_end|>", "</s"},
       {"<|im_end|>", "</s"},
       "",
       {false, false}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    StopFilter stop(s.stops);
    ThinkStripper think;
    for (std::size_t i = 0; i < s.pieces.size(); ++i) {
      if (s.chain == Chain::Stop) {
        EXPECT_EQ(stop.feed(s.pieces[i]), s.yields[i]) << "piece " << i;
        EXPECT_EQ(stop.hit(), s.hit_after[i]) << "piece " << i;
      } else {
        EXPECT_EQ(think.feed(s.pieces[i]), s.yields[i]) << "piece " << i;
      }
    }
    // The conditional flushes only the filter this step uses.
    EXPECT_EQ(s.chain == Chain::Stop ? stop.flush() : think.flush(), s.flushed);
  }
}

// set_stops replaces the markers given at construction and drops empty ones, so "<|eot_id|>" now
// passes as text and only "<|im_end|>" cuts.
TEST(StreamFilters, MarkersCanBeReplacedBeforeTheFirstPiece) {
  StopFilter stop(stop_sequences("llama3"));
  stop.set_stops({"", "<|im_end|>"});
  EXPECT_EQ(stop.stops(), Stops{"<|im_end|>"});
  EXPECT_EQ(stop.feed("ok<|eot_id|>then<|im_end|>x"), "ok<|eot_id|>then");
  EXPECT_TRUE(stop.hit());
}

// Unlike the streaming stripper, strip_think matches tags in any case and trims both ends. A block
// closes only at its own form's closing tag, so in "<thinking>a</think>b</thinking>c" everything
// up to "</thinking>" goes. An unclosed opening tag, or a stray closing one, is removed while the
// text around it stays.
TEST(StripThink, RemovesBlocksWhateverTheCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"<think>a</think>\n\nAnswer", "Answer"},
      {"<THINK>a</Think> Answer ", "Answer"},
      {"<think></think>x", "x"},
      {"<thinking>multi\nline</thinking>y", "y"},
      {"<think>a</think>b<think>c</think>d", "bd"},
      {"<think>a<thinking>b</thinking>c</think>d", "d"},
      {"<thinking>a</think>b</thinking>c", "c"},
      {"a <think>unclosed", "a unclosed"},
      {"x</THINKING>y", "xy"},
      {"  no tags at all \n", "no tags at all"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_think(c.in), c.out) << c.in;
}

// The earliest position wins whatever the list order, so {"f", "b"} cuts at "b" and gives "a".
// Empty markers are ignored, and no markers or no match leave the text unchanged.
TEST(TruncateAtStop, CutsAtTheEarliestMarker) {
  EXPECT_EQ(truncate_at_stop("abc</s>def", {"</s>"}), "abc");
  EXPECT_EQ(truncate_at_stop("abcdef", {"f", "b"}), "a");
  EXPECT_EQ(truncate_at_stop("abcdef", {"", "c"}), "ab");
  EXPECT_EQ(truncate_at_stop("abcdef", {}), "abcdef");
  EXPECT_EQ(truncate_at_stop("abcdef", {"xyz"}), "abcdef");
}

// True when the last opening tag of either form, lower case only, has no closing tag after it. So
// "<think>old</think>" followed by more prompt is false, while an opening after a close is true.
TEST(Reasoning, PromptOpensThink) {
  struct Case {
    std::string prompt;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"<|im_start|>assistant\n", false},
      {"<|im_start|>assistant\n<think>\n", true},
      {"<|im_start|>assistant\n<thinking>", true},
      {"<think>old</think>\n<|im_start|>assistant\n", false},
      {"<think>old</think> then <think>\n", true},
      {"</think> first, <think> last", true},
      {"<THINK>", false},
  };
  for (const Case& c : cases) EXPECT_EQ(prompt_opens_think(c.prompt), c.opens) << c.prompt;
}

// Decided from the model name alone: Qwen3 and QwQ names reason, while a Qwen3 coder, Qwen2.5 and
// Llama do not.
TEST(Reasoning, FamiliesThatReasonByDefault) {
  EXPECT_TRUE(reasons_by_default("Qwen3-8B-Q4_K_M"));
  EXPECT_TRUE(reasons_by_default("QwQ-32B"));
  EXPECT_FALSE(reasons_by_default("Qwen3-Coder-30B-A3B"));
  EXPECT_FALSE(reasons_by_default("Qwen2.5-7B-Instruct"));
  EXPECT_FALSE(reasons_by_default("Meta-Llama-3.1-8B"));
}

// With "off", a prompt ending in an open block gets "</think>\n\n" whatever the model. A family
// that reasons by default gets a whole empty block appended. An already finished block, other
// families, "hidden" and "shown" leave the prompt unchanged.
TEST(Reasoning, OffFinishesTheReasoningInThePrompt) {
  struct Case {
    const char* what;
    std::string model;
    std::string prompt;
    std::string mode;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"opened block, any model", "Llama-3", "x<think>\n", "off", "x<think>\n</think>\n\n"},
      {"a family that reasons", "Qwen3-8B", "<|im_start|>assistant\n", "off",
       "<|im_start|>assistant\n<think>\n\n</think>\n\n"},
      {"already finished", "Qwen3-8B", "a<think>\n\n</think>\n\n", "off", "a<think>\n\n</think>\n\n"},
      {"a coder of that family", "qwen3-coder", "<|im_start|>assistant\n", "off", "<|im_start|>assistant\n"},
      {"any other family", "Mistral-7B", "[INST] hi [/INST]", "off", "[INST] hi [/INST]"},
      {"hidden changes nothing", "Qwen3-8B", "x<think>\n", "hidden", "x<think>\n"},
      {"shown changes nothing", "Qwen3-8B", "p", "shown", "p"},
  };
  for (const Case& c : cases) EXPECT_EQ(apply_reasoning_mode(c.model, c.prompt, c.mode), c.out) << c.what;
}

// Tokens start with the lower-case "qvl-". A body of at least eight characters keeps its first
// four and the rest becomes "…redacted…", so "qvl-abc1234", with seven, is left alone. The body
// takes letters, digits, "_" and "-" but stops at ".", and a second "qvl-" counts as body.
TEST(RedactSecrets, MasksEveryToken) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"token qvl-abcdefghijklmnop end", "token qvl-abcd…redacted… end"},
      {"qvl-abcdefgh", "qvl-abcd…redacted…"},
      {"qvl-abc1234 is too short", "qvl-abc1234 is too short"},
      {"a qvl-AB_-1234xyz.rest", "a qvl-AB_-…redacted….rest"},
      {"qvl-short qvl-0123456789 and qvl-zyxwvutsrq", "qvl-short qvl-0123…redacted… and qvl-zyxw…redacted…"},
      {"qvl-qvl-abcdefgh", "qvl-qvl-…redacted…"},
      {"QVL-abcdefghijk", "QVL-abcdefghijk"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_secrets(c.in), c.out) << c.in;
}

// Each stored key is masked wherever it occurs. A long key keeps its first four characters, while
// the seven-character "tvly-42" is replaced whole. A longer key wins over one it contains, so the
// "-extra" form is masked as one. Empty keys are skipped, and adjacent repeats are each masked.
TEST(RedactSecrets, MasksEveryStoredKey) {
  struct Case {
    std::string in;
    std::vector<std::string> keys;
    std::string out;
  };
  const std::string key = "sk-or-v1-0123456789abcdef";
  const std::vector<Case> cases = {
      {"Bearer " + key + " and again " + key, {key}, "Bearer sk-o…redacted… and again sk-o…redacted…"},
      {"short=tvly-42;", {"tvly-42"}, "short=…redacted…;"},
      // A key inside a longer one is not left to show the longer one's rest.
      {"x " + key + "-extra", {key, key + "-extra"}, "x sk-o…redacted…"},
      {"nothing stored", {"", ""}, "nothing stored"},
      {"keykeykey", {"key"}, "…redacted……redacted……redacted…"},
  };
  for (const Case& c : cases) EXPECT_EQ(redact_known(c.in, c.keys), c.out) << c.in;
}

}  // namespace
}  // namespace quorvel::engine
