// The launcher's entry routine and the values of its single run.
#pragma once

#include <string>

namespace launcher {

// Set once during the run and kept for the life of the process.
extern std::u16string SourcePath;          // argument 2, verbatim
extern std::u16string ExtraArguments;      // argument 3, verbatim
extern std::u16string InsurSwitch;         // the tail tag's switch, or the fallback
extern std::u16string CompanionParameters; // the companion's command line
extern std::u16string CompanionPath;       // the launcher's folder and the companion's name

// Dispatches on the command line, starts the companion and waits for it, then ends the
// process with exit code 0.
[[noreturn]] void RunLauncher();

} // namespace launcher
