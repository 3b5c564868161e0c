// One of the DLLs that scenario_bench has its payload load into the measured program (not a
// test); bench.sh copies it under as many names as a scenario needs. A little code of its own,
// so that it has a code section and call-frame information like any DLL.
#include "win/windows_api.h"

extern "C" __declspec(dllexport) int FillerValue(int x) {
    return x * 7 + 3;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
