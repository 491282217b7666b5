/*
 * Manages one .desktop autostart file for each edition. It builds the file's path, writes the file
 * with a quoted Exec command, removes it, and reads Exec back to spot an entry that starts
 * something else. The command is escaped in two layers: quote_argument for the command-line
 * quoting, then escape_value for the entry's value syntax. stored_command undoes only the second
 * layer, so its result is compared with wanted_command(), never with the bare path. Every write
 * goes through atomic_write.
 */
#include "platform/autostart.h"

#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include "platform/atomic_write.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/text.h"

namespace quorvel::platform::autostart {

namespace fs = std::filesystem;

namespace {

// Inside a quoted argument of an entry's command line, these four stand for
// themselves only behind a backslash; '%' starts a field code unless doubled.
std::string quote_argument(const std::string& arg) {
  // For example, /opt/a"b%c becomes "/opt/a\"b%%c" with the quotes included.
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out + "\"";
}

// An entry's values escape the backslash once more, and line breaks.
std::string escape_value(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// A lone trailing backslash is kept; "\s" gives a blank and "\x" gives x, so "\\" gives one
// backslash.
std::string unescape_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 's' ? ' ' : next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next;
  }
  return out;
}

// The command an existing entry starts, or nothing when there is no entry
// (or none that can be read).
std::optional<std::string> stored_command(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  bool in_main_group = false;
  std::string command;
  // Exec lines outside [Desktop Entry] are skipped, and a later Exec in that group wins. An entry
  // with no Exec gives empty text, not nothing, so repair rewrites it.
  while (std::getline(in, line)) {
    const std::string_view l = trim(line);
    if (l.starts_with('[')) {
      in_main_group = l == "[Desktop Entry]";
    } else if (in_main_group && l.starts_with("Exec=")) {
      command = unescape_value(l.substr(5));
    }
  }
  return command;
}

std::string entry_text(const Entry& entry) {
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Quorvel Inference\n"
      << "Comment=Run large language models on this computer\n"
      << "Exec=" << escape_value(wanted_command(entry.executable)) << "\n"
      << "Terminal=false\n"
      << "X-GNOME-Autostart-enabled=true\n";
  return out.str();
}

void write_entry(const Entry& entry) {
  // Only line breaks and tabs have escapes in escape_value; a path holding other control
  // characters is refused before anything on disk changes.
  if (has_control_characters(entry.executable.string()))
    throw std::runtime_error("the program's path holds control characters");
  // The autostart folder may not exist yet on a fresh account.
  fs::create_directories(entry.file.parent_path());
  atomic_write(entry.file, entry_text(entry));
}

}  // namespace

std::string entry_name(std::string_view edition) {
  if (edition == "vulkan") return "QuorvelInferenceVulkan";
  if (edition == "cuda12") return "QuorvelInferenceCUDA12";
  if (edition == "cuda13") return "QuorvelInferenceCUDA13";
  return "QuorvelInference";
}

Entry this_program(std::string_view edition, bool installed) {
  const std::optional<std::string> config_home = get_env("XDG_CONFIG_HOME");
  // The XDG rule: a relative or empty XDG_CONFIG_HOME is ignored.
  const fs::path config = config_home && fs::path(*config_home).is_absolute() ? fs::path(*config_home)
                                                                                : home_dir() / ".config";
  const fs::path exe = executable_path();
  // An executable path that cannot be found makes the entry unavailable even for an installed
  // program.
  return {config / "autostart" / (entry_name(edition) + ".desktop"), exe, installed && !exe.empty()};
}

std::string wanted_command(const fs::path& executable) { return quote_argument(executable.string()) + " --tray"; }

bool get_autostart(const Entry& entry) {
  std::error_code ec;
  // An error while checking reads as off.
  return fs::is_regular_file(entry.file, ec);
}

bool set_autostart(const Entry& entry, bool enabled) {
  if (!entry.available) return get_autostart(entry);
  try {
    if (enabled) {
      write_entry(entry);
      return true;
    }
    std::error_code ec;
    // A missing file is not an error here: fs::remove then returns false and leaves ec clear.
    fs::remove(entry.file, ec);
    if (ec) throw fs::filesystem_error("cannot remove the autostart entry", entry.file, ec);
    return false;
  } catch (const std::exception& e) {
    print_line(std::string("[Quorvel] autostart change failed: ") + e.what());
    return get_autostart(entry);
  }
}

std::string repair_autostart(const Entry& entry) {
  if (!entry.available) return "";
  const std::optional<std::string> stored = stored_command(entry.file);
  // With no entry there is nothing to repair, so repair never creates one.
  if (!stored) return "";
  const std::string wanted = wanted_command(entry.executable);
  // Paths here are case-sensitive: an entry differing only in letter case
  // starts another file, so it is compared exactly.
  if (trim(*stored) == trim(wanted)) return "";
  try {
    write_entry(entry);
  } catch (const std::exception& e) {
    print_line(std::string("[Quorvel] autostart repair failed: ") + e.what());
    return "";
  }
  print_line("[Quorvel] autostart repaired: was \"" + *stored + "\", now \"" + wanted + "\"");
  return "Start-with-Windows was pointing at " + *stored;
}

}  // namespace quorvel::platform::autostart
