// The problem report: what a user sends when something goes wrong, built
// from what the engine knows, a few settings and the logs' last lines.

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <array>
#include <deque>
#include <exception>
#include <fstream>
#include <sstream>
#include <string_view>

#include "engine/quorvel_engine.h"
#include "engine/redact.h"
#include "persistence/settings.h"
#include "persistence/store.h"
#include "platform/crashlog.h"
#include "platform/records/records.h"
#include "platform/text.h"

namespace quorvel::engine {

namespace {

using json = nlohmann::ordered_json;

// These keys are looked up in system_info() in this order. A key the info lacks is left out of the
// report rather than shown empty.
constexpr std::array<std::string_view, 12> FACT_KEYS{
    "runner",         "backend",      "native",      "loaded_model", "away_mode",   "threads_normal",
    "threads_away",   "omp_threads",  "cpu_threads", "ram_total_mb", "ram_used_mb", "max_ctx"};
constexpr std::size_t UI_LOG_LINES = 150;
constexpr std::size_t SERVER_LOG_LINES = 200;

// Strings appear without JSON quotes and null appears as "none". Anything else appears as its JSON
// text, so 8 shows as 8 and true as true.
std::string shown(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "none";
  return value.dump();
}

// The last `count` lines of a log, without trailing blanks; "(not found)"
// when the file cannot be read.
std::string log_tail(const std::filesystem::path& path, std::size_t count) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(not found)";
  std::ostringstream raw;
  raw << in.rdbuf();
  if (in.bad()) return "(not found)";
  std::string text;
  std::string tail;
  platform::append_valid_utf8(raw.str(), text, tail);
  while (!text.empty() && platform::is_blank(text.back())) text.pop_back();
  // Trailing blanks are already gone, so counting starts from the last line with content. Example:
  // with count 2 and text "a\nb\nc", the scan meets newlines at index 3 and 1 and stops with start
  // 2, returning "b\nc". With fewer than count newlines, start reaches 0 and the whole text is
  // kept.
  std::size_t start = text.size();
  for (std::size_t lines = 0; start > 0; --start) {
    if (text[start - 1] == '\n' && ++lines == count) break;
  }
  return text.substr(start);
}

// Every text stored under the secret fields: the keys the report must not show.
std::vector<std::string> stored_keys() {
  std::vector<std::string> keys;
  try {
    const json config = store::all_config();
    for (std::string_view field : store::SECRET_FIELDS) {
      const auto at = config.find(std::string(field));
      // Each secret field is read as an object mapping provider names to key strings. A field that
      // is missing or not an object adds nothing, and neither does a non-string value.
      if (at == config.end() || !at->is_object()) continue;
      for (const auto& [provider, value] : at->items()) {
        if (value.is_string()) keys.push_back(value.get<std::string>());
      }
    }
  } catch (const std::exception&) {
    // An unreadable configuration has no keys to give away either.
  }
  return keys;
}

}  // namespace

// Each section sits in its own try block, so a failure there adds one error line and the rest of
// the report is still built.
std::string QuorvelEngine::diagnostics_text(const std::function<std::string()>& preflight) {
  std::vector<std::string> lines;
  lines.emplace_back("Quorvel Inference \u2014 diagnostic report");
  lines.push_back(platform::crashlog::local_time_text());
  const records::Edition edition = records::edition();
  lines.push_back("version: " + std::string(records::version()));
  lines.push_back("edition: " + std::string(edition.EDITION) + " (" + std::string(edition.EDITION_LABEL) + ")");
  // When uname fails, the os and runtime lines are both omitted.
  if (utsname u{}; uname(&u) == 0) {
    lines.push_back(std::string("os: ") + u.sysname + " " + u.release + " " + u.version + " " + u.machine);
    lines.push_back(std::string("runtime: glibc ") + gnu_get_libc_version() + ", built with GCC " + __VERSION__);
  }

  try {
    const json info = system_info();
    for (std::string_view key : FACT_KEYS) {
      const auto at = info.find(std::string(key));
      if (at != info.end()) lines.push_back(std::string(key) + ": " + shown(*at));
    }
    lines.push_back("resident_roles: " + roles_ps().dump());
  } catch (const std::exception& e) {
    lines.push_back(std::string("(system_info error: ") + e.what() + ")");
  }

  try {
    using namespace store::settings;
    lines.push_back(std::string("internet_enabled: ") + (store::read(INTERNET_ENABLED) ? "true" : "false"));
    lines.push_back("search_provider: " + store::read(SEARCH_PROVIDER));
    lines.push_back(std::string("cloud_enabled: ") + (store::read(CLOUD_ENABLED) ? "true" : "false"));
    lines.push_back("cloud_provider: " + store::read(CLOUD_PROVIDER));
    lines.push_back("cloud_model: " + store::read(CLOUD_MODEL));
    lines.push_back("context_size: " + std::to_string(store::read(CONTEXT_SIZE)));
  } catch (const std::exception& e) {
    lines.push_back(std::string("(settings error: ") + e.what() + ")");
  }

  lines.emplace_back("\n--- preflight ---");
  try {
    // An empty preflight callback is reported through the same error line as one that throws.
    if (!preflight) throw std::runtime_error("no self-check in this process");
    lines.push_back(preflight());
  } catch (const std::exception& e) {
    lines.push_back(std::string("(preflight error: ") + e.what() + ")");
  }

  std::filesystem::path logs;
  try {
    // If the app directory cannot be found, logs stays empty and both log sections read "(not
    // found)".
    logs = store::APP_DIR() / "logs";
  } catch (const std::exception&) {
  }
  lines.emplace_back("\n--- ui.log (tail) ---");
  lines.push_back(logs.empty() ? "(not found)" : log_tail(logs / "ui.log", UI_LOG_LINES));
  lines.emplace_back("\n--- server.log (tail) ---");
  lines.push_back(logs.empty() ? "(not found)" : log_tail(logs / "server.log", SERVER_LOG_LINES));

  std::string text;
  // Lines are joined with single newlines. Section titles begin with their own newline, which
  // leaves a blank line before each section.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  // Redaction runs last, over the whole text including log tails and error lines. redact_known is
  // given every stored key, then redact_secrets processes its result.
  return redact_secrets(redact_known(text, stored_keys()));
}

}  // namespace quorvel::engine
