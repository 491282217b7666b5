/*
 * Assembles what a model is given for one chat turn. read_prompt_settings gathers the stored
 * template, system prompt, internet and reasoning settings. system_prompt picks the base
 * instructions and appends saved memory facts plus either search instructions or an offline note.
 * prompt_messages inserts a recalled chat and puts the date note on the newest user message.
 * format_for_backend then renders the system text and messages with the model's embedded template
 * or a built-in one, applies the reasoning mode and derives stop strings from the finished prompt.
 */
#include "engine/prompt_builder.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <exception>

#include "engine/prompt_templates.h"
#include "engine/reasoning.h"
#include "engine/roles.h"
#include "persistence/chat_settings.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/console.h"
#include "platform/loose_json.h"
#include "platform/text.h"

namespace quorvel::engine {

using runtime::Message;

namespace {

// Memory facts go between this intro and MEMORY_USE, and only when at least one fact was found.
constexpr std::string_view MEMORY_INTRO =
    "\n\nBackground the user has chosen to save for you to remember about them:\n";
constexpr std::string_view MEMORY_USE =
    "\nUse this only when it is genuinely relevant to the user's request. Do not recite it, list it back, or mention "
    "that you have it unless the user asks.";

// The model answers "SEARCH: <query>" on a line of its own; the search loop
// watches for exactly that.
constexpr std::string_view SEARCH_INSTRUCTIONS =
    "\n"
    "\n"
    "You can search the web. For anything about the current or recent world — weather, prices, news, sports scores, "
    "today's date-dependent facts, or anything you are not certain of — you MUST search instead of guessing or saying "
    "you lack access. To search, reply with EXACTLY one line and nothing else:\n"
    "SEARCH: <query>\n"
    "\n"
    "Make the query specific and self-contained: ALWAYS include the place or subject — even if it was only mentioned "
    "earlier in the conversation — and turn relative dates like 'today', 'tomorrow' or 'the 15th' into the actual "
    "date using the current date you were given.\n"
    "\n"
    "Examples —\n"
    "User: what's the weather in London right now?\n"
    "SEARCH: London weather today\n"
    "\n"
    "User: and the forecast for Monday the 15th?\n"
    "SEARCH: London weather forecast Monday 15 June 2026\n"
    "\n"
    "Only skip searching when the answer is genuinely timeless and you are confident — then just answer normally and "
    "do NOT write a SEARCH line.";

// Used in place of SEARCH_INSTRUCTIONS when internet access is off. It relies on the date note
// that prompt_messages puts into the user's message.
constexpr std::string_view OFFLINE_NOTE =
    "\n"
    "\n"
    "A reference date and time is included with the user's message, so you DO have them. If the user asks about the "
    "date, time, or day of the week, answer directly and confidently and never say you lack access — but otherwise do "
    "not bring up or repeat the date or time.\n"
    "\n"
    "You don't have live web access right now, so you can't look up things that change in the world — today's news, "
    "prices, weather, or sports scores. If the user asks for one of those, don't guess; briefly let them know they "
    "can switch on the Internet toggle in Settings (under the colour swatches) and ask again. For everything else — "
    "including the date and time — answer normally.";

// DATE_INTRO, the formatted date and DATE_USE together make one bracketed note, which is placed
// ahead of the newest user message.
constexpr std::string_view DATE_INTRO = "[For reference, the current local date and time is ";
constexpr std::string_view DATE_USE =
    ". Use it only if the user asks about the date, time, or day, or to resolve relative dates like 'today' or "
    "'tomorrow'. Do NOT mention, repeat, or bring up the date or time otherwise.]";

// Stands as the assistant's reply to the recalled chat, so user and assistant turns still
// alternate before the user's real question.
constexpr std::string_view RECALL_ACK =
    "I've opened that saved chat and have its full contents in front of me now. What would you like to know from it?";

// Indexed by tm_wday, where 0 is Sunday. MONTHS below is indexed by tm_mon, where 0 is January.
constexpr std::array<std::string_view, 7> WEEKDAYS{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                   "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> MONTHS{"January",   "February", "March",    "April",
                                                  "May",       "June",     "July",     "August",
                                                  "September", "October",  "November", "December"};

std::string strip(std::string_view s) { return std::string(platform::trim(s)); }

// "- <fact>" lines for the entries of `entries` that hold a fact.
void add_fact_lines(const std::vector<store::json>& entries, std::string& lines) {
  // Entries that are not objects, lack a string "text" or hold only whitespace are skipped. The
  // rest are trimmed and each becomes one line.
  for (const store::json& e : entries) {
    if (!e.is_object()) continue;
    const auto text = e.find("text");
    if (text == e.end() || !text->is_string()) continue;
    const std::string fact = strip(text->get_ref<const std::string&>());
    if (fact.empty()) continue;
    // A newline goes only between lines, so a second call continues the same list without a blank
    // line.
    if (!lines.empty()) lines += '\n';
    lines += "- " + fact;
  }
}

}  // namespace

PromptSettings read_prompt_settings() {
  PromptSettings s;
  s.prompt_template = store::read(store::settings::PROMPT_TEMPLATE);
  s.system_prompt = store::read(store::settings::SYSTEM_PROMPT);
  s.internet_enabled = store::read(store::settings::INTERNET_ENABLED);
  s.reasoning = store::reasoning_mode();
  return s;
}

std::string system_prompt(std::string_view override_text, const PromptSettings& settings, const std::string& scope,
                          const MemoryLister& list_memory) {
  // The first non-blank text wins: the call's override, then the stored system prompt, then the
  // built-in SYSTEM_PROMPT. The first two are trimmed.
  std::string text = strip(override_text);
  if (text.empty()) text = strip(settings.system_prompt);
  if (text.empty()) text = SYSTEM_PROMPT;

  // Without a memory lister, no memory section is added at all.
  if (list_memory) {
    std::string lines;
    add_fact_lines(list_memory(scope), lines);
    // Another role also knows what the user saved for the default one.
    if (scope != store::DEFAULT_SCOPE) add_fact_lines(list_memory(std::string(store::DEFAULT_SCOPE)), lines);
    // The role's own facts come first, then the default scope's, all under one intro.
    if (!lines.empty()) {
      text += MEMORY_INTRO;
      text += lines;
      text += MEMORY_USE;
    }
  }

  // Exactly one of the two endings is always appended, chosen by the internet setting.
  text += settings.internet_enabled ? SEARCH_INSTRUCTIONS : OFFLINE_NOTE;
  return text;
}

std::string dateline(const std::tm& t) {
  // An out-of-range index prints "?" instead of reading past the arrays.
  const auto pick = [](const auto& names, int i) {
    return (i >= 0 && i < static_cast<int>(names.size())) ? names[static_cast<std::size_t>(i)] : std::string_view("?");
  };
  char digits[32];
  // Day, hour and minute are zero-padded to two digits: tm_mday 5 prints "05", and 9:07 prints
  // "09:07".
  std::snprintf(digits, sizeof digits, "%02d", t.tm_mday);
  std::string note(DATE_INTRO);
  note += pick(WEEKDAYS, t.tm_wday);
  note += ", ";
  note += digits;
  note += ' ';
  note += pick(MONTHS, t.tm_mon);
  // tm_year counts from 1900, so adding 1900 gives the four-digit calendar year.
  std::snprintf(digits, sizeof digits, " %04d, %02d:%02d", t.tm_year + 1900, t.tm_hour, t.tm_min);
  note += digits;
  note += DATE_USE;
  return note;
}

std::string dateline() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  // localtime_r fills the local struct, so the shared buffer of std::localtime is not involved.
  localtime_r(&now, &local);
  return dateline(local);
}

std::vector<Message> prompt_messages(const std::vector<Message>& history, const std::optional<std::string>& recall,
                                     const std::string& date_note) {
  std::vector<Message> messages = history;
  // With no history, or when the last turn is not the user's, the messages come back unchanged,
  // with no recall and no date note.
  if (messages.empty() || messages.back().role != "user") return messages;
  if (recall) {
    // The recalled pair goes before the newest message, giving the order: earlier turns, the
    // recalled chat as a user turn, RECALL_ACK, then the user's real message.
    const auto last = messages.end() - 1;
    messages.insert(last, {Message{"user", *recall}, Message{"assistant", std::string(RECALL_ACK)}});
  }
  Message& newest = messages.back();
  // The date note leads the newest user message, separated by a blank line, rather than going into
  // the system prompt.
  newest.content = date_note + "\n\n" + newest.content;
  return messages;
}

FormattedPrompt format_for_backend(runtime::Backend* backend, const std::string& model_name, const std::string& system,
                                   const std::vector<Message>& messages, const std::optional<std::string>& mode,
                                   const PromptSettings& settings, std::string_view role,
                                   std::optional<TemplateUse>& last_logged) {
  FormattedPrompt out;
  // The detected key is kept even when the embedded template is used, because stops_from_prompt
  // takes it too.
  out.key = detect_template(model_name);

  // The model's own chat template is tried only when a backend is given and the template setting
  // is not "builtin".
  if (backend && settings.prompt_template != "builtin") {
    try {
      std::optional<std::string> embedded = backend->chat_template_prompt(system, messages);
      // An absent or empty result falls through to the built-in rendering below, as does an
      // exception.
      if (embedded && !embedded->empty()) {
        out.prompt = std::move(*embedded);
        out.source = "embedded";
      }
    } catch (const std::exception& e) {
      platform::print_line("[Quorvel] embedded template failed (" + std::string(e.what()) + "); using built-in " +
                           out.key + ".");
    }
  }
  if (out.source.empty()) {
    out.prompt = render_template(out.key, system, messages);
    out.source = "builtin";
  }

  // A mode given for this call overrides the stored reasoning setting.
  out.prompt = apply_reasoning_mode(model_name, std::move(out.prompt), mode ? *mode : settings.reasoning);

  // last_logged is the caller's record kept across calls, so the template line is printed only
  // when the model or the template source changes.
  if (!last_logged || last_logged->model != model_name || last_logged->source != out.source) {
    last_logged = TemplateUse{model_name, out.source};
    std::string line = "[Quorvel] prompt template (" + std::string(role) + "): " + out.source;
    if (out.source == "builtin") line += " (" + out.key + ")";
    platform::print_line(line);
  }

  // Stops are computed from the final prompt, after the reasoning mode has changed it.
  out.stops = stops_from_prompt(out.prompt, out.key, messages);
  return out;
}

}  // namespace quorvel::engine
