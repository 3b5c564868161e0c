// The launcher's entry routine.
#pragma once

namespace launcher {

// Dispatches on the command line, starts the companion and waits for it, then ends the
// process with exit code 0.
[[noreturn]] void RunLauncher();

} // namespace launcher
