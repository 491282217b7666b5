#pragma once
// The self-check: a fixed list of independent checks of the installation,
// the data folder, the settings, the inference engine, the models, memory,
// GPU settings, the local API and the network exposure, each with what it
// found and what to do about it.
//
// Nothing here loads a model or changes a setting; the only writes are
// probe files removed at once, and the data and logs folders when missing.
// Settings are read through the configuration store. No secret is ever
// part of a finding. Nothing here throws: a check that fails to run
// becomes a failed check of its own and the run goes on.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::diagnostics::preflight {

inline constexpr std::string_view OK = "ok";
inline constexpr std::string_view WARN = "warn";
inline constexpr std::string_view FAIL = "fail";

// Below this many gigabytes free the data folder is reported low on space.
inline constexpr double _MIN_FREE_GB = 2.0;

// One finding: `fix` is empty when there is nothing to do.
struct Check {
  std::string id, label, status, detail, fix;
};

// A whole run: `ok` when no check failed; `status` "fail", else "warn"
// when any check warned, else "ok"; `generated` the local time of the run
// as "YYYY-MM-DD HH:MM:SS".
struct Result {
  bool ok = true;
  std::string status{OK};
  int failed = 0;
  int warned = 0;
  std::vector<Check> checks;
  std::string generated;
};

// Runs every check in order. `models_dir` none means the "models_dir"
// setting when not empty, else "models" in the data folder (looked up when
// the models are checked, after the settings file has been). `port` none
// means $QUORVEL_PORT, else 11434. The engine service leaves the port check
// out: it holds the port itself.
Result run(std::optional<std::filesystem::path> models_dir = std::nullopt, std::optional<int> port = std::nullopt,
           bool include_port = true);

// The report as plain text, lines joined by line feeds.
std::string to_text(const Result& result);

// The result record: {"ok", "status", "failed", "warned", "checks": [{"id",
// "label", "status", "detail", "fix"}], "generated"}.
nlohmann::ordered_json to_json(const Result& result);

// Runs one check. Whatever it throws becomes a failed check with this id,
// a label made from the id ("data_dir" gives "Data Dir"), the detail
// "check itself failed: <error>" and a fix asking for a problem report.
Check guarded(std::string_view id, const std::function<Check()>& check);

// The result record of a list of checks in run order.
Result summarise(std::vector<Check> checks, std::string generated);

}  // namespace quorvel::diagnostics::preflight
