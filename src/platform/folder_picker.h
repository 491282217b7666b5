#pragma once
// The desktop's folder chooser, shown by a separate short-lived program
// (zenity, else kdialog), so that the engine's own threads never run a
// window.

#include <chrono>
#include <stdexcept>
#include <string>

namespace quorvel::platform {

// Neither chooser program is installed.
struct FolderPickerMissing : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Shows the chooser titled `title` and waits up to `timeout` for it: the
// chosen folder, or the empty text when the user cancels, the chooser fails
// or the time runs out. Throws FolderPickerMissing when there is no chooser.
std::string pick_folder(const std::string& title, std::chrono::seconds timeout = std::chrono::seconds(300));

}  // namespace quorvel::platform
