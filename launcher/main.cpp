// InsurLauncher.exe: a GUI-subsystem program with no window of its own.
#include "launcher/launcher.h"
#include "win/windows_api.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    launcher::RunLauncher();
}
