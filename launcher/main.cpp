// InsurLauncher.exe: a GUI-subsystem program with no window of its own.
#include "crash/crash_reporter.h"
#include "launcher/launcher.h"
#include "win/windows_api.h"

// The first of the program's global constructors, once the C run-time is up, so that a failure
// in any other one is reported too. The reporter's own objects are constant-initialized and
// need no constructor of theirs to have run.
__attribute__((constructor(101))) static void InstallCrashReporter() {
    crash::Install(); // DLLs from the system folder only, the integrity check, then the rest
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    launcher::RunLauncher();
}
