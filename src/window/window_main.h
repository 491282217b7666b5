#pragma once
// The desktop window process.

#include <QStringList>

namespace quorvel::window {

// Runs the window against the engine at --url <base> (default
// http://localhost:11434; every other argument is ignored) until it is
// closed, and returns the event loop's exit code. `argv[0]` is the program.
int window_main(int argc, char** argv);

// Registers the font files the window's style asks for from the folders
// where they are kept: the program's folder, its parent, the working
// folder and the setup's cache folder ($QUORVEL_CACHE, else
// ~/.cache/quorvel); in each, files lying in it and anything below its
// "fonts", "assets", "UI" and "server/fonts" folders. Variable fonts and
// files already seen are skipped; a file that does not register is passed
// over. Returns how many registered. Needs the application object.
int register_fonts();

// The same search over the given folders, in order (missing ones are
// skipped); returns the files that registered.
QStringList register_fonts_from(const QStringList& roots);

}  // namespace quorvel::window
