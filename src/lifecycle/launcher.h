#pragma once
// The launcher: what the user starts, and what starts at sign-in. Keeps one
// instance per user, brings the engine service up as a child (or uses one
// that already answers), opens the window as a second child, and lives in
// the system tray until the user quits, which ends both children's process
// trees. Closing the window ends only the window.

namespace quorvel::lifecycle {

// The launcher's whole life; the process's exit code. With `open_ui` false
// (sign-in) the window waits for the tray's Open item or a second start.
// A second start hands over to the first (which opens its window) and
// answers 0; an engine that cannot be brought up answers 1.
int launch(int argc, char** argv, bool open_ui);

}  // namespace quorvel::lifecycle
