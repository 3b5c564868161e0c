// The crash reporter's entry point for the program's start-up.
#pragma once

namespace crash {

// Sets the crash reporter up before any launcher code runs. Ends the process with exit code 0
// when the executable's file fails the integrity check.
void Install();

} // namespace crash
