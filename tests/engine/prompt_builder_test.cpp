// Prompt construction: the system text and message list of an interactive
// turn, and the rendering for a backend, with the models' own templates
// taken from llama.cpp's vocabulary files and from a generated model.

#include "engine/prompt_builder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/prompt_templates.h"
#include "engine/roles.h"
#include "gguf.h"
#include "persistence/store.h"
#include "platform/environment.h"
#include "runtime/compat_backend.h"
#include "runtime/jinja_template.h"
#include "support/temp_dir.h"

namespace quorvel::engine {
namespace {

using runtime::Message;
using Stops = std::vector<std::string>;
using json = nlohmann::ordered_json;

// Runs f while gtest's stdout capture is active and returns what it printed, so tests can check
// the console lines that format_for_backend prints; only one capture can be active at a time, so f
// must not start another.
std::string stdout_of(const std::function<void()>& f) {
  testing::internal::CaptureStdout();
  f();
  return testing::internal::GetCapturedStdout();
}

bool ends_with(const std::string& s, std::string_view tail) { return std::string_view(s).ends_with(tail); }
bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

// The closing sentences of the two alternative tails of the system text; the test below expects
// the prompt to end with exactly one of them, chosen by internet_enabled.
constexpr std::string_view SEARCH_END = "then just answer normally and do NOT write a SEARCH line.";
constexpr std::string_view OFFLINE_END = "For everything else — including the date and time — answer normally.";

// ---------------------------------------------------------------- system text

TEST(SystemPrompt, BaseTextInOrderOfPrecedence) {
  // override_text is the per-request text and configured is settings.system_prompt. base is the
  // text expected at the very start, before the blank line and the reference-date sentence.
  struct Case {
    const char* what;
    std::string override_text;
    std::string configured;
    std::string base;
  };
  const std::vector<Case> cases = {
      {"the request's own text, stripped", "  Talk like a pirate. \n", "Be formal.", "Talk like a pirate."},
      {"the user's system prompt, stripped", " \t", "  Be formal.\n", "Be formal."},
      {"ours when both are blank", "", "   ", std::string(SYSTEM_PROMPT)},
  };
  // Whitespace-only text counts as absent. In the second case " \t" falls through to the
  // configured text, and in the third both are blank, so the built-in SYSTEM_PROMPT is used.
  for (const Case& c : cases) {
    PromptSettings settings;
    settings.system_prompt = c.configured;
    // A null lister means saved facts are never looked up, so no background block can appear.
    const std::string text = system_prompt(c.override_text, settings, "quorvel", nullptr);
    EXPECT_TRUE(text.starts_with(c.base + "\n\nA reference date and time")) << c.what << ": " << text;
  }
}

TEST(SystemPrompt, SavedFactsOfTheRoleThenOfTheDefaultRole) {
  // Saved entries per scope. The list includes a whitespace-only text, a non-object entry and a
  // scope whose only fact is empty, to show which entries are dropped.
  const std::map<std::string, std::vector<json>> memory = {
      {"quorvel", {{{"id", "a"}, {"text", "Likes tea."}}, {{"id", "b"}, {"text", "  Lives in Oslo. "}}}},
      {"ombry:coder", {{{"id", "c"}, {"text", "Writes C++."}}, {{"id", "d"}, {"text", "  "}}, json("not an entry")}},
      {"ombry:empty", {{{"id", "e"}, {"text", ""}}}},
  };
  std::vector<std::string> asked;
  // Records every scope it is asked for, so the test can check the lookup order and that no scope
  // is asked twice.
  const MemoryLister lister = [&](const std::string& scope) {
    asked.push_back(scope);
    const auto it = memory.find(scope);
    // An unknown scope yields an empty list rather than an error.
    return it == memory.end() ? std::vector<json>{} : it->second;
  };
  const std::string intro = "\n\nBackground the user has chosen to save for you to remember about them:\n";
  const std::string use =
      "\nUse this only when it is genuinely relevant to the user's request. Do not recite it, list it back, or "
      "mention that you have it unless the user asks.";
  const PromptSettings settings;

  const std::string def = system_prompt("Base.", settings, "quorvel", lister);
  // Each fact is trimmed and written as a "- " line in stored order, followed by the usage rule
  // and a blank line. For example "  Lives in Oslo. " becomes "- Lives in Oslo.".
  EXPECT_TRUE(def.starts_with("Base." + intro + "- Likes tea.\n- Lives in Oslo." + use + "\n\n")) << def;
  // When the role is the default role, its facts are fetched once and not a second time as the
  // fallback scope.
  EXPECT_EQ(asked, (std::vector<std::string>{"quorvel"})) << "the default role's facts only once";

  asked.clear();
  const std::string coder = system_prompt("Base.", settings, "ombry:coder", lister);
  // A non-default role lists its own facts first, then the default role's. The whitespace-only
  // text and the non-object entry of "ombry:coder" leave no line.
  EXPECT_TRUE(coder.starts_with("Base." + intro + "- Writes C++.\n- Likes tea.\n- Lives in Oslo." + use + "\n\n"))
      << coder;
  // The lookup order is the role's own scope, then the default scope.
  EXPECT_EQ(asked, (std::vector<std::string>{"ombry:coder", "quorvel"}));

  // Blank facts alone give no block at all.
  const MemoryLister blank = [&](const std::string&) { return memory.at("ombry:empty"); };
  // Here every scope returns only an empty text, so no fact survives and the heading itself is
  // left out.
  EXPECT_FALSE(contains(system_prompt("Base.", settings, "ombry:empty", blank), "Background"));
  EXPECT_FALSE(contains(system_prompt("Base.", settings, "quorvel", nullptr), "Background"));
}

TEST(SystemPrompt, ExactlyOneOfSearchInstructionsAndTheOfflineNote) {
  PromptSettings settings;
  settings.internet_enabled = true;
  // An empty override with default settings selects the built-in base text, so only the tail
  // differs between the two runs.
  const std::string online = system_prompt("", settings, "quorvel", nullptr);
  EXPECT_TRUE(ends_with(online, SEARCH_END));
  // The search instructions spell out the SEARCH line format on a line of its own.
  EXPECT_TRUE(contains(online, "\nSEARCH: <query>\n"));
  EXPECT_FALSE(contains(online, OFFLINE_END));

  settings.internet_enabled = false;
  const std::string offline = system_prompt("", settings, "quorvel", nullptr);
  EXPECT_TRUE(ends_with(offline, OFFLINE_END));
  // The offline text has no mention of SEARCH at all, not just no instruction block.
  EXPECT_FALSE(contains(offline, "SEARCH"));
}

TEST(PromptSettings, ReadFromTheConfigurationEachTime) {
  test::TempDir home;
  // Points the store at an empty temporary home, so store::load starts from a configuration with
  // no saved keys and the defaults below are observable.
  platform::set_env("QUORVEL_HOME", home.path().string());
  store::load();

  // Each call reads the store afresh, so values set after this call show up in the next one
  // without reloading.
  PromptSettings s = read_prompt_settings();
  EXPECT_EQ(s.prompt_template, "auto");
  EXPECT_EQ(s.system_prompt, "");
  EXPECT_FALSE(s.internet_enabled);
  EXPECT_EQ(s.reasoning, "hidden");

  store::set("prompt_template", "builtin");
  store::set("system_prompt", "Be terse.");
  store::set("internet_enabled", true);
  // The reasoning value is trimmed and lowercased: " OFF " is read as "off".
  store::set("reasoning", " OFF ");
  s = read_prompt_settings();
  EXPECT_EQ(s.prompt_template, "builtin");
  EXPECT_EQ(s.system_prompt, "Be terse.");
  EXPECT_TRUE(s.internet_enabled);
  EXPECT_EQ(s.reasoning, "off");

  // Values of the wrong kind count as the defaults.
  store::set("prompt_template", 3);
  // A null system prompt reads as the empty default, and an integer 0 for internet_enabled reads
  // as false, not as a boolean.
  store::set("system_prompt", nullptr);
  store::set("internet_enabled", 0);
  s = read_prompt_settings();
  EXPECT_EQ(s.prompt_template, "auto");
  EXPECT_EQ(s.system_prompt, "");
  EXPECT_FALSE(s.internet_enabled);
  // Unset so that later tests in the same process don't read this temporary home.
  platform::unset_env("QUORVEL_HOME");
}

// ---------------------------------------------------------------- messages

TEST(Dateline, EnglishNamesAndTwoDigitFields) {
  // Value-initialised, so every field the dateline doesn't read stays zero. The weekday is taken
  // from tm_wday as given, not computed from the date.
  std::tm t{};
  // tm_year counts years since 1900.
  t.tm_year = 2026 - 1900;
  // tm_mon is zero-based, so 5 is printed as the sixth month's name.
  t.tm_mon = 5;
  t.tm_mday = 15;
  t.tm_wday = 1;
  t.tm_hour = 9;
  // Hour and minute are zero-padded to two digits: 9 and 5 print as "09:05".
  t.tm_min = 5;
  EXPECT_EQ(dateline(t),
            "[For reference, the current local date and time is Monday, 15 June 2026, 09:05. Use it only if the user "
            "asks about the date, time, or day, or to resolve relative dates like 'today' or 'tomorrow'. Do NOT "
            "mention, repeat, or bring up the date or time otherwise.]");
  // Reset so that no field of the first case carries into the second.
  t = {};
  t.tm_year = 2027 - 1900;
  t.tm_mon = 0;
  // The day of the month is padded too: 3 prints as "03". A tm_wday of 0 is Sunday.
  t.tm_mday = 3;
  t.tm_wday = 0;
  t.tm_hour = 23;
  t.tm_min = 59;
  EXPECT_TRUE(contains(dateline(t), " is Sunday, 03 January 2027, 23:59. Use it"));
  // The overload without an argument uses the current local time, so only the fixed prefix can be
  // checked.
  EXPECT_TRUE(dateline().starts_with("[For reference, the current local date and time is "));
}

TEST(PromptMessages, RecallAndDateNoteOnlyBeforeANewUserMessage) {
  const std::vector<Message> history = {{"user", "Hi"}, {"assistant", "Hello"}, {"user", "What did we say?"}};
  const std::string ack =
      "I've opened that saved chat and have its full contents in front of me now. What would you like to know from "
      "it?";

  // With recall text, a user message holding it and a fixed assistant acknowledgement are inserted
  // just before the newest user message. Three messages become five.
  const std::vector<Message> recalled = prompt_messages(history, std::string("RECALL"), "NOTE");
  ASSERT_EQ(recalled.size(), 5u);
  EXPECT_EQ(recalled[2].role, "user");
  EXPECT_EQ(recalled[2].content, "RECALL");
  EXPECT_EQ(recalled[3].role, "assistant");
  EXPECT_EQ(recalled[3].content, ack);
  EXPECT_EQ(recalled[4].role, "user");
  // The note goes in front of the newest user message, separated by a blank line. Earlier messages
  // are left untouched.
  EXPECT_EQ(recalled[4].content, "NOTE\n\nWhat did we say?");
  EXPECT_EQ(recalled[1].content, "Hello");

  // Without recall text only the note is added and the count stays at three.
  const std::vector<Message> plain = prompt_messages(history, std::nullopt, "NOTE");
  ASSERT_EQ(plain.size(), 3u);
  EXPECT_EQ(plain[2].content, "NOTE\n\nWhat did we say?");
  EXPECT_EQ(plain[0].content, "Hi") << "only the newest message gets the note";

  const std::vector<Message> answered = {{"user", "Hi"}, {"assistant", "Hello"}};
  // When the history ends with an assistant message, neither the recall pair nor the note is
  // added.
  const std::vector<Message> left = prompt_messages(answered, std::string("RECALL"), "NOTE");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[1].content, "Hello");
  EXPECT_TRUE(prompt_messages({}, std::string("RECALL"), "NOTE").empty());
  // prompt_messages builds a new list; the caller's history keeps its original text.
  EXPECT_EQ(history[2].content, "What did we say?") << "the history itself is not changed";
}

// ---------------------------------------------------------------- rendering

// A backend whose own template is whatever the test says.
class ScriptedBackend : public runtime::Backend {
 public:
  // Stands in for the model's own template. Returning nullopt means the model has none, and the
  // function may also throw.
  std::function<std::optional<std::string>(const std::string&, const std::vector<Message>&)> render;
  // Counts calls to chat_template_prompt, so a test can tell whether format_for_backend asked the
  // model at all.
  int asked = 0;

  ScriptedBackend() : Backend("scripted") {}
  // Cannot load or generate; this backend exists only to answer template requests.
  bool load_model(const std::string&) override { return false; }
  void generate_stream(const std::string&, const runtime::GenerateRequest&, const runtime::StreamCallback&) override {
    throw runtime::BackendError("not a runtime");
  }
  std::optional<std::string> chat_template_prompt(const std::string& system,
                                                  const std::vector<Message>& messages) override {
    ++asked;
    return render(system, messages);
  }
};

// Ends with a user message, so every rendered prompt ends open for the assistant's reply.
const std::vector<Message> TWO_TURNS = {{"user", "Hi"}, {"assistant", "Hello!"}, {"user", "What is 2+2?"}};

TEST(FormatForBackend, TheModelsOwnTemplateFirstThenBuiltIn) {
  ScriptedBackend backend;
  // The backend renders chatml although the model name maps to "llama3". The key therefore comes
  // from the name while the prompt comes from the backend.
  backend.render = [](const std::string& system, const std::vector<Message>& messages) {
    return render_template("chatml", system, messages);
  };
  const PromptSettings settings;
  std::optional<TemplateUse> logged;

  FormattedPrompt f;
  std::string out = stdout_of(
      [&] { f = format_for_backend(&backend, "Llama-3-8B", "S", TWO_TURNS, "hidden", settings, "default", logged); });
  EXPECT_EQ(f.source, "embedded");
  EXPECT_EQ(f.key, "llama3");
  EXPECT_EQ(f.prompt, render_template("chatml", "S", TWO_TURNS));
  // Stops come from the layout that actually wrote the prompt (chatml) first, then the name's
  // llama3 markers not already listed.
  EXPECT_EQ(f.stops, (Stops{"<|im_start|>", "<|im_end|>", "<|eot_id|>", "<|end_of_text|>", "<|start_header_id|>"}));
  // The log line carries the caller's tag, here "default", and the source that was used.
  EXPECT_EQ(out, "[Quorvel] prompt template (default): embedded\n");

  struct Case {
    const char* what;
    std::function<std::optional<std::string>(const std::string&, const std::vector<Message>&)> render;
    std::string printed;
  };
  // Three ways the model's template can fail; each falls back to the built-in layout chosen by
  // name. Only the throwing one prints, and it quotes the exception's message.
  const std::vector<Case> fallbacks = {
      {"no template", [](auto&, auto&) { return std::nullopt; }, ""},
      {"an empty render", [](auto&, auto&) { return std::string(); }, ""},
      {"a throwing template", [](auto&, auto&) -> std::optional<std::string> { throw std::runtime_error("bad jinja"); },
       "[Quorvel] embedded template failed (bad jinja); using built-in mistral.\n"},
  };
  for (const Case& c : fallbacks) {
    backend.render = c.render;
    // Pre-seeded with this model and the "builtin" source, so the first two fallbacks print
    // nothing. The throwing template's warning is printed regardless.
    std::optional<TemplateUse> fresh = TemplateUse{"Mistral-7B", "builtin"};
    out = stdout_of(
        [&] { f = format_for_backend(&backend, "Mistral-7B", "S", TWO_TURNS, "hidden", settings, "coder", fresh); });
    EXPECT_EQ(f.source, "builtin") << c.what;
    EXPECT_EQ(f.prompt, render_template("mistral", "S", TWO_TURNS)) << c.what;
    EXPECT_EQ(f.stops, (Stops{"[INST]", "</s>"})) << c.what;
    EXPECT_EQ(out, c.printed) << c.what;
  }

  // No backend, as before any model was loaded.
  std::optional<TemplateUse> none;
  // With no backend, the built-in layout picked from the name is used. Since nothing was logged
  // yet, the line names the layout key in parentheses.
  out =
      stdout_of([&] { f = format_for_backend(nullptr, "gemma-2-9b", "", TWO_TURNS, "hidden", settings, "api", none); });
  EXPECT_EQ(f.prompt, render_template("gemma", "", TWO_TURNS));
  EXPECT_EQ(out, "[Quorvel] prompt template (api): builtin (gemma)\n");
}

TEST(FormatForBackend, BuiltinSettingNeverAsksTheModel) {
  ScriptedBackend backend;
  backend.render = [](auto&, auto&) { return std::string("EMBEDDED"); };
  PromptSettings settings;
  // "builtin" makes format_for_backend skip the backend entirely, even though it has a template.
  settings.prompt_template = "builtin";
  std::optional<TemplateUse> logged;
  const FormattedPrompt f =
      format_for_backend(&backend, "Qwen2.5-7B", "", TWO_TURNS, "hidden", settings, "default", logged);
  EXPECT_EQ(backend.asked, 0);
  EXPECT_EQ(f.source, "builtin");
  EXPECT_EQ(f.prompt, render_template("chatml", "", TWO_TURNS));

  // An empty setting is treated like "auto", so the model's template is asked for and used.
  settings.prompt_template = "";  // counts as "auto"
  EXPECT_EQ(format_for_backend(&backend, "Qwen2.5-7B", "", TWO_TURNS, "hidden", settings, "default", logged).source,
            "embedded");
  EXPECT_EQ(backend.asked, 1);
}

TEST(FormatForBackend, ReasoningModeGivenOrConfigured) {
  PromptSettings settings;
  settings.reasoning = "off";
  std::optional<TemplateUse> logged;
  const std::string plain = render_template("chatml", "", TWO_TURNS);
  // The "off" mode appends an empty, already closed think block after the open assistant turn for
  // this model name.
  const std::string closed = plain + "<think>\n\n</think>\n\n";
  // A nullopt mode falls back to settings.reasoning, here "off".
  EXPECT_EQ(format_for_backend(nullptr, "Qwen3-8B", "", TWO_TURNS, std::nullopt, settings, "default", logged).prompt,
            closed);
  // An explicit mode beats the configured one: "shown" leaves the prompt without a think block
  // even though "off" is configured.
  EXPECT_EQ(format_for_backend(nullptr, "Qwen3-8B", "", TWO_TURNS, "shown", settings, "default", logged).prompt, plain);
  settings.reasoning = "hidden";
  // And the reverse: an explicit "off" closes the block while "hidden" is configured.
  EXPECT_EQ(format_for_backend(nullptr, "Qwen3-8B", "", TWO_TURNS, "off", settings, "default", logged).prompt, closed);
}

TEST(FormatForBackend, OneConsoleLinePerChangeOfModelOrSource) {
  ScriptedBackend backend;
  bool has_template = true;
  backend.render = [&](const std::string& system, const std::vector<Message>& messages) -> std::optional<std::string> {
    if (!has_template) return std::nullopt;
    return render_template("phi3", system, messages);
  };
  const PromptSettings settings;
  // Shared across every call below. It holds the last model and source printed, and a line is
  // printed only when either changes.
  std::optional<TemplateUse> logged;
  const auto format = [&](const std::string& model) {
    return stdout_of(
        [&] { format_for_backend(&backend, model, "", TWO_TURNS, "hidden", settings, "default", logged); });
  };
  EXPECT_EQ(format("Phi-3-mini"), "[Quorvel] prompt template (default): embedded\n");
  // Same model and same source as the previous call, so nothing is printed.
  EXPECT_EQ(format("Phi-3-mini"), "");
  // A new model name alone is enough to print again.
  EXPECT_EQ(format("Phi-3-medium"), "[Quorvel] prompt template (default): embedded\n");
  has_template = false;
  // The same model switching to the built-in source prints, naming the layout key.
  EXPECT_EQ(format("Phi-3-medium"), "[Quorvel] prompt template (default): builtin (phi3)\n");
  EXPECT_EQ(format("Phi-3-medium"), "");
  ASSERT_TRUE(logged.has_value());
  EXPECT_EQ(logged->model, "Phi-3-medium");
  EXPECT_EQ(logged->source, "builtin");
}

// ------------------------------------------------- models' own templates

const std::filesystem::path VOCAB_DIR = QUORVEL_LLAMA_VOCAB_DIR;

// A vocabulary file's chat template, rendered the way the llama.cpp backend
// renders it. The files hold no weights, so the backend itself cannot load
// them; the template and the end-of-sequence text come from the header.
class VocabTemplateBackend : public runtime::Backend {
 public:
  explicit VocabTemplateBackend(const std::filesystem::path& file) : Backend("vocab") {
    // Loads only the header metadata, with no tensor data allocated and no ggml context requested.
    gguf_init_params params{true, nullptr};
    gguf_context* g = gguf_init_from_file(file.string().c_str(), params);
    if (!g) throw std::runtime_error("cannot read " + file.string());
    // gguf_find_key gives a negative index when a key is absent. All three keys are needed to
    // build the template.
    const int64_t tmpl = gguf_find_key(g, "tokenizer.chat_template");
    const int64_t eos = gguf_find_key(g, "tokenizer.ggml.eos_token_id");
    const int64_t tokens = gguf_find_key(g, "tokenizer.ggml.tokens");
    // A file lacking any of them throws, so the test fails naming the file instead of rendering
    // nothing.
    if (tmpl < 0 || eos < 0 || tokens < 0) throw std::runtime_error("no template in " + file.string());
    // The end-of-sequence id is an index into the token list; its text is what the template
    // receives.
    const std::string eos_text = gguf_get_arr_str(g, tokens, gguf_get_val_u32(g, eos));
    template_ = std::make_unique<runtime::JinjaChatTemplate>(gguf_get_val_str(g, tmpl), eos_text);
    // The context is freed once the template has been constructed from its values.
    gguf_free(g);
  }
  bool load_model(const std::string&) override { return false; }
  void generate_stream(const std::string&, const runtime::GenerateRequest&, const runtime::StreamCallback&) override {
    throw runtime::BackendError("not a runtime");
  }
  std::optional<std::string> chat_template_prompt(const std::string& system,
                                                  const std::vector<Message>& messages) override {
    // Always renders, so in these tests the source is "embedded" unless the template itself
    // throws.
    return template_->render(system, messages);
  }

 private:
  std::unique_ptr<runtime::JinjaChatTemplate> template_;
};

TEST(ModelsOwnTemplate, LlamaCppVocabularyFiles) {
  struct Case {
    const char* file;
    const char* model;
    std::string prompt;
    Stops stops;
  };
  const std::vector<Case> cases = {
      // Phi-3's template has no place for a system message and drops it.
      {"ggml-vocab-phi-3.gguf",
       "Phi-3-mini-4k-instruct",
       "<|user|>\nHi<|end|>\n<|assistant|>\nHello!<|end|>\n<|user|>\nWhat is 2+2?<|end|>\n<|assistant|>\n",
       {"<|user|>", "<|end|>", "<|system|>", "<|endoftext|>"}},
      {"ggml-vocab-qwen2.gguf",
       "Qwen2.5-7B-Instruct",
       "<|im_start|>system\nBe brief.<|im_end|>\n<|im_start|>user\nHi<|im_end|>\n<|im_start|>assistant\nHello!"
       "<|im_end|>\n<|im_start|>user\nWhat is 2+2?<|im_end|>\n<|im_start|>assistant\n",
       {"<|im_start|>", "<|im_end|>"}},
      // Gemma 4's turn markers are none of the known ones; the gemma layout's
      // markers are watched, and the runtime ends the turn at its own
      // end-of-generation token. llama.cpp renders templates with thinking
      // on, hence "<|think|>".
      {"ggml-vocab-gemma-4.gguf",
       "gemma-4-E4B-it",
       "<|turn>system\n<|think|>Be brief.<turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\nHello!<turn|>\n"
       "<|turn>user\nWhat is 2+2?<turn|>\n<|turn>model\n",
       {"<end_of_turn>", "<start_of_turn>"}},
      // Command-R's name matches no rule; its own marker comes first.
      {"ggml-vocab-command-r.gguf",
       "c4ai-command-r-v01",
       "<|START_OF_TURN_TOKEN|><|SYSTEM_TOKEN|>Be brief.<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|USER_TOKEN|>Hi"
       "<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|><|CHATBOT_TOKEN|>Hello!<|END_OF_TURN_TOKEN|>"
       "<|START_OF_TURN_TOKEN|><|USER_TOKEN|>What is 2+2?<|END_OF_TURN_TOKEN|><|START_OF_TURN_TOKEN|>"
       "<|CHATBOT_TOKEN|>",
       {"<|END_OF_TURN_TOKEN|>", "<|eot_id|>", "<|end_of_text|>", "<|start_header_id|>"}},
  };
  const PromptSettings settings;
  for (const Case& c : cases) {
    // Each failure below is tagged with the vocabulary file being checked.
    SCOPED_TRACE(c.file);
    // Throws if the file cannot be read or lacks a template.
    VocabTemplateBackend backend(VOCAB_DIR / c.file);
    std::optional<TemplateUse> logged;
    FormattedPrompt f;
    // The console line is captured only to keep it out of the test output; its text is not checked
    // here.
    stdout_of([&] {
      f = format_for_backend(&backend, c.model, "Be brief.", TWO_TURNS, "hidden", settings, "default", logged);
    });
    EXPECT_EQ(f.source, "embedded");
    EXPECT_EQ(f.prompt, c.prompt);
    EXPECT_EQ(f.stops, c.stops);
  }
}

TEST(ModelsOwnTemplate, GeneratedModelThroughTheLlamaCppBackend) {
  runtime::CompatBackend backend(1, 512);
  ASSERT_TRUE(backend.load_model((std::filesystem::path(QUORVEL_TEST_MODELS_DIR) / "tiny-dense.gguf").string()));
  PromptSettings settings;
  std::optional<TemplateUse> logged;
  FormattedPrompt f;
  // The user messages contain end markers as plain text, to show they are neither cut off in the
  // prompt nor kept as stops.
  const std::vector<Message> messages = {
      {"user", "Tell me about </s> tags"}, {"assistant", "Sure."}, {"user", "And <|end|>?"}};

  const std::string out = stdout_of([&] {
    f = format_for_backend(&backend, "tiny-dense", "Be brief.", messages, "hidden", settings, "api", logged);
  });
  EXPECT_EQ(out, "[Quorvel] prompt template (api): embedded\n");
  // "tiny-dense" matches no naming rule, so the key falls back to "llama3" while the prompt comes
  // from the model's template.
  EXPECT_EQ(f.key, "llama3");
  EXPECT_TRUE(ends_with(f.prompt, "<|user|>\nAnd <|end|>?<|end|>\n<|assistant|>\n")) << f.prompt;
  // The generated model carries Phi-3's template: its markers first, less
  // the one the user wrote, then the llama3 fallback's.
  EXPECT_EQ(f.stops, (Stops{"<|user|>", "<|eot_id|>", "<|end_of_text|>", "<|start_header_id|>"}));

  settings.prompt_template = "builtin";
  // With "builtin", the model's template is bypassed and the llama3 fallback layout renders the
  // whole prompt.
  f = format_for_backend(&backend, "tiny-dense", "Be brief.", messages, "hidden", settings, "api", logged);
  EXPECT_EQ(f.source, "builtin");
  EXPECT_EQ(f.prompt, render_template("llama3", "Be brief.", messages));
}

}  // namespace
}  // namespace quorvel::engine
