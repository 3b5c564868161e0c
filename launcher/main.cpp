// InsurLauncher.exe: a GUI-subsystem program with no window of its own.
#include "crash/crash_reporter.h"
#include "launcher/launcher.h"
#include "win/windows_api.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    crash::Install(); // first: DLLs from the system folder only, the integrity check, then the rest
    launcher::RunLauncher();
}
