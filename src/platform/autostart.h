#pragma once
// Starting the program at sign-in: an autostart entry in the user's
// configuration folder ("$XDG_CONFIG_HOME/autostart/<name>.desktop", else
// "~/.config/autostart/…") that starts the installed executable with
// "--tray". Each edition owns an entry of its own name, so editions
// installed side by side never switch each other's entry. Nothing here
// throws or stops the caller: failures are printed or read as "off".

#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel::platform::autostart {

// The entry name an edition owns: "QuorvelInference" for "cpu" and any
// edition without a name of its own, "QuorvelInferenceVulkan",
// "QuorvelInferenceCUDA12", "QuorvelInferenceCUDA13".
std::string entry_name(std::string_view edition);

// One program's entry.
struct Entry {
  std::filesystem::path file;        // the .desktop file
  std::filesystem::path executable;  // what it should start
  bool available = false;            // false for a run from a build folder: nothing to register
};

// The entry of the running program in `edition`; `installed` says whether
// the running executable is the installed program.
Entry this_program(std::string_view edition, bool installed);

// The command line the entry should hold: the executable's path in double
// quotes (with the characters an entry's quoting reserves escaped), a
// blank, and "--tray".
std::string wanted_command(const std::filesystem::path& executable);

// True when the entry exists, whatever it starts.
bool get_autostart(const Entry& entry);

// Switches the entry and answers the state now in force. When not available
// it changes nothing and answers get_autostart(). Enabling writes the entry
// (replacing one in place); disabling removes it (a missing one is fine).
// A failure prints "[Quorvel] autostart change failed: <why>" and answers
// get_autostart().
bool set_autostart(const Entry& entry, bool enabled);

// At every start of the engine: an existing entry that starts something
// else is pointed at this executable, with a printed line, and a short note
// ("Start-with-Windows was pointing at <old command>") is returned; an entry
// that is missing stays missing (repair never switches autostart on).
// Empty when nothing was changed.
std::string repair_autostart(const Entry& entry);

}  // namespace quorvel::platform::autostart
