/*
 * Tries zenity, then kdialog, through run_process(). The first program that starts decides the
 * answer; FolderPickerMissing is thrown only when neither starts.
 */
#include "platform/folder_picker.h"

#include <vector>

#include "platform/environment.h"
#include "platform/process_run.h"
#include "platform/text.h"

namespace quorvel::platform {

std::string pick_folder(const std::string& title, std::chrono::seconds timeout) {
  const std::string home = home_dir().string();
  const std::vector<std::vector<std::string>> choosers{
      {"zenity", "--file-selection", "--directory", "--title=" + title},
      {"kdialog", "--getexistingdirectory", home, "--title", title},
  };
  for (const auto& chooser : choosers) {
    const ProcessResult run = run_process(chooser, timeout);
    if (!run.started) continue;
    // A timeout or a non-zero exit, as on cancel, gives the empty text without trying the next
    // chooser.
    if (run.timed_out || run.exit_code != 0) return "";
    // Trimming drops the line end printed after the path.
    return std::string(trim(run.output));
  }
  throw FolderPickerMissing("no folder chooser (zenity or kdialog) on this system");
}

}  // namespace quorvel::platform
