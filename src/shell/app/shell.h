// The desktop application: start-up, the window, the tray item, the commands
// from the page, and the single-instance hand-over.
#pragma once

namespace zi::shell {

// Builds the application context, starts the shell and runs its event loop
// until the application quits, then ends the process with its exit status.
// Returns only when start-up fails, or after --help or --version printed
// their text, with the status to exit with.
int run(int argc, char** argv);

}  // namespace zi::shell
