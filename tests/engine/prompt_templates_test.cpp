// The built-in prompt layouts: which one a model name gets, what each
// writes for a conversation, and which stop markers end the model's turn.

#include "engine/prompt_templates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::engine {
namespace {

using runtime::Message;
using Stops = std::vector<std::string>;

// When a name contains both a fine-tune's marker and its base family's, the fine-tune's layout
// wins. A path prefix does not stop a match, and an empty name gets the "llama3" default.
TEST(DetectTemplate, FineTunesWinOverTheirBaseFamily) {
  struct Case {
    const char* model;
    const char* key;
  };
  const std::vector<Case> cases = {
      {"Dolphin3.0-Llama3.2-3B-Q4_K_M", "chatml"},
      {"Hermes-3-Llama-3.1-8B", "chatml"},
      {"h2o-danube3-4b-chat", "danube"},
      {"Qwen3-8B", "chatml"},
      {"QwQ-32B", "chatml"},
      {"TinyLlama-1.1B-Chat", "zephyr"},
      {"zephyr-7b-beta", "zephyr"},
      {"Mistral-7B-Instruct-v0.3", "mistral"},
      {"Mixtral-8x7B", "mistral"},
      {"Llama-2-7b-chat", "llama2"},
      {"gemma-2-9b-it", "gemma"},
      {"Phi-3-mini-4k-instruct", "phi3"},
      {"Phi-4-mini-reasoning", "phi3"},
      {"sub/folder/phi4-q8", "phi3"},
      {"Meta-Llama-3.1-8B", "llama3"},
      {"SmolLM2-1.7B", "llama3"},
      {"", "llama3"},
  };
  for (const Case& c : cases) EXPECT_EQ(detect_template(c.model), c.key) << c.model;
}

// One built-in layout. It holds the expected text and stops for a system prompt with two turns,
// and for a single user message with no system text.
struct LayoutCase {
  const char* key;
  std::string two_turns;  // system "Be brief.", user, assistant, user
  Stops two_turn_stops;
  std::string first_turn;  // no system, one user message
  Stops first_turn_stops;
};

const std::vector<Message> TWO_TURNS = {{"user", "Hi"}, {"assistant", "Hello!"}, {"user", "What is 2+2?"}};
const std::vector<Message> FIRST_TURN = {{"user", "Hi"}};

// The order matters: entry 4 is "mistral" and entry 7 is "llama3", and the last test below uses
// both indices.
const std::vector<LayoutCase> LAYOUTS = {
    {"chatml",
     "<|im_start|>system\nBe "
     "brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nHello!<|im_end|>\n"
     "<|im_start|>user\nWhat is 2+2?<|im_end|>\n<|im_start|>assistant\n",
     {"<|im_start|>", "<|im_end|>"},
     "<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\n",
     {"<|im_start|>", "<|im_end|>"}},
    {"danube",
     "<|prompt|>Be brief.\n\nHi</s><|answer|>Hello!</s><|prompt|>What is 2+2?</s><|answer|>",
     {"<|prompt|>", "<|answer|>", "</s>"},
     "<|prompt|>Hi</s><|answer|>",
     {"<|prompt|>", "<|answer|>", "</s>"}},
    {"phi3",
     "<|system|>\nBe brief.<|end|>\n<|user|>\nHi<|end|>\n<|assistant|>\nHello!<|end|>\n<|user|>\nWhat is "
     "2+2?<|end|>\n<|assistant|>\n",
     {"<|system|>", "<|user|>", "<|end|>", "<|endoftext|>"},
     "<|user|>\nHi<|end|>\n<|assistant|>\n",
     {"<|user|>", "<|end|>", "<|system|>", "<|endoftext|>"}},
    {"gemma",
     "<start_of_turn>user\nBe brief.\n\nHi<end_of_turn>\n<start_of_turn>model\nHello!<end_of_turn>\n"
     "<start_of_turn>user\nWhat is 2+2?<end_of_turn>\n<start_of_turn>model\n",
     {"<start_of_turn>", "<end_of_turn>"},
     "<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n",
     {"<start_of_turn>", "<end_of_turn>"}},
    {"mistral",
     "[INST] Be brief.\n\nHi [/INST] Hello!</s>[INST] What is 2+2? [/INST]",
     {"[INST]", "</s>"},
     "[INST] Hi [/INST]",
     {"[INST]", "</s>"}},
    {"zephyr",
     "<|system|>\nBe brief.</s>\n<|user|>\nHi</s>\n<|assistant|>\nHello!</s>\n<|user|>\nWhat is "
     "2+2?</s>\n<|assistant|>\n",
     {"<|system|>", "<|user|>", "</s>"},
     "<|user|>\nHi</s>\n<|assistant|>\n",
     {"<|user|>", "</s>", "<|system|>"}},
    {"llama2",
     "[INST] <<SYS>>\nBe brief.\n<</SYS>>\n\nHi [/INST] Hello!</s><s>[INST] What is 2+2? [/INST]",
     {"[INST]", "</s>"},
     "[INST] Hi [/INST]",
     {"[INST]", "</s>"}},
    {"llama3",
     "<|start_header_id|>system<|end_header_id|>\n\nBe brief.<|eot_id|><|start_header_id|>user<|end_header_id|>\n\n"
     "Hi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\nHello!<|eot_id|>"
     "<|start_header_id|>user<|end_header_id|>\n\nWhat is 2+2?<|eot_id|><|start_header_id|>assistant<|end_header_id|>"
     "\n\n",
     {"<|start_header_id|>", "<|eot_id|>", "<|end_of_text|>"},
     "<|start_header_id|>user<|end_header_id|>\n\nHi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n",
     {"<|start_header_id|>", "<|eot_id|>", "<|end_of_text|>"}},
};

TEST(BuiltInLayouts, EveryLayoutWithItsStopMarkers) {
  // One case per layout in TEMPLATE_STOPS, so adding a layout without a case here fails.
  ASSERT_EQ(LAYOUTS.size(), TEMPLATE_STOPS.size());
  for (const LayoutCase& c : LAYOUTS) {
    SCOPED_TRACE(c.key);
    const std::string two = render_template(c.key, "Be brief.", TWO_TURNS);
    EXPECT_EQ(two, c.two_turns);
    // Markers found in the prompt come before those that are absent. For phi3, "<|system|>" leads
    // with system text but drops behind "<|end|>" in the first-turn case, where no system block is
    // written.
    EXPECT_EQ(stops_from_prompt(two, c.key, TWO_TURNS), c.two_turn_stops);
    // No system text: no system block and no prefix.
    const std::string first = render_template(c.key, "", FIRST_TURN);
    EXPECT_EQ(first, c.first_turn);
    EXPECT_EQ(stops_from_prompt(first, c.key, FIRST_TURN), c.first_turn_stops);
  }
  // Choosing by model name gives the same text as rendering the "mistral" key directly.
  EXPECT_EQ(build_chat_prompt("Mistral-7B-Instruct", "Be brief.", TWO_TURNS), LAYOUTS[4].two_turns);
  // An unknown key falls back to the llama3 layout rather than failing.
  EXPECT_EQ(render_template("no-such-layout", "Be brief.", TWO_TURNS), LAYOUTS[7].two_turns);
}

TEST(BuiltInLayouts, SystemTextWithoutAPlaceForIt) {
  // Conversations that start with the assistant, so the system text has no user message to ride on
  // or sits later.
  const std::vector<Message> greeting = {{"assistant", "Welcome"}};
  const std::vector<Message> greeting_then_user = {{"assistant", "Welcome"}, {"user", "Hi"}};
  struct Case {
    const char* key;
    const std::vector<Message>& messages;
    std::string prompt;
  };
  // With only a greeting, these layouts write no system text anywhere; "S" never appears in the
  // expected prompts.
  const std::vector<Case> cases = {
      {"danube", greeting, "<|answer|>Welcome</s><|answer|>"},
      {"mistral", greeting, " Welcome</s>"},
      {"llama2", greeting, " Welcome</s><s>"},
      {"gemma", greeting, "<start_of_turn>model\nWelcome<end_of_turn>\n<start_of_turn>model\n"},
      // gemma puts it only in front of a first message that is the user's;
      // the others in front of the first user message wherever it is.
      {"gemma", greeting_then_user,
       "<start_of_turn>model\nWelcome<end_of_turn>\n<start_of_turn>user\nHi<end_of_turn>\n<start_of_turn>model\n"},
      {"mistral", greeting_then_user, " Welcome</s>[INST] S\n\nHi [/INST]"},
      {"danube", greeting_then_user, "<|answer|>Welcome</s><|prompt|>S\n\nHi</s><|answer|>"},
  };
  // The system text is "S" throughout, so its presence or absence is easy to spot in the expected
  // prompts.
  for (const Case& c : cases) EXPECT_EQ(render_template(c.key, "S", c.messages), c.prompt) << c.key;
}

TEST(StopMarkers, MarkersTheUserWroteDoNotCutTheAnswer) {
  struct Case {
    const char* what;
    const char* key;
    std::string message;
    Stops stops;
  };
  // Each marker the user wrote is dropped from the stops, so the answer is not cut where it quotes
  // it. When every candidate appears in the prompt, the whole list is returned instead.
  const std::vector<Case> cases = {
      {"mistral", "mistral", "what does </s> mean?", {"[INST]"}},
      {"llama2", "llama2", "what does </s> mean?", {"[INST]"}},
      {"zephyr", "zephyr", "what does </s> mean?", {"<|user|>", "<|system|>"}},
      {"danube", "danube", "what does </s> mean?", {"<|prompt|>", "<|answer|>"}},
      {"every candidate written: the whole list", "mistral", "[INST] and </s>", {"</s>", "[INST]"}},
  };
  for (const Case& c : cases) {
    const std::vector<Message> messages = {{"user", c.message}};
    // Only the user's message is rendered, with no system text, so every marker found in the
    // prompt comes from the layout or the user.
    EXPECT_EQ(stops_from_prompt(render_template(c.key, "", messages), c.key, messages), c.stops) << c.what;
  }
}

TEST(StopMarkers, MarkersOfTheTemplateThatRenderedThePromptComeFirst) {
  // A model whose name says llama3 but whose own template is chatml.
  const std::vector<Message> messages = {{"user", "Hi"}};
  const std::string prompt = render_template("chatml", "", messages);
  // The rendering layout's markers lead, then the named layout's missing ones.
  // "<|start_header_id|>" comes last because it does not occur in the prompt.
  EXPECT_EQ(stops_from_prompt(prompt, "llama3", messages),
            (Stops{"<|im_start|>", "<|im_end|>", "<|eot_id|>", "<|end_of_text|>", "<|start_header_id|>"}));
}

TEST(StopMarkers, StopSequencesAreAFreshCopy) {
  // Each call returns its own list, so changing the result cannot alter the stored stops.
  Stops chatml = stop_sequences("chatml");
  chatml.push_back("mine");
  EXPECT_EQ(stop_sequences("chatml"), (Stops{"<|im_end|>", "<|im_start|>"}));
  // An unknown key gets the llama3 stops.
  EXPECT_EQ(stop_sequences("vicuna"), stop_sequences("llama3"));
}

}  // namespace
}  // namespace quorvel::engine
