#pragma once
// The entry point: the first command-line argument alone chooses what this
// process becomes.
//
//   --server      the engine service
//   --preflight   the self-check (prints its findings, exits 0 or 1)
//   --ui          the desktop window
//   --tray        the launcher without its window (used at login)
//   anything else the launcher with its window

namespace quorvel::lifecycle {

// Runs the role chosen by argv[1] and returns the process exit code.
int quorvel_main(int argc, char** argv);

}  // namespace quorvel::lifecycle
