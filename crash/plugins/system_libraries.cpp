#include "crash/plugins/system_libraries.h"

#include "win/system_library.h"

namespace crash {
namespace {

VersionFunctions gVersion{};
SetupFunctions gSetup{};
volatile LONG gPrepared = 0;

template <typename F> void Find(HMODULE module, const char* name, F& function) {
    function = win::FindFunction<F>(module, name);
}

void PrepareOnce() {
    if (gPrepared == 0) {
        PrepareSystemLibraries();
    }
}

} // namespace

void PrepareSystemLibraries() {
    // Running twice (two first calls at once) only loads the DLLs twice and finds the same
    // addresses, so no lock is needed. The DLLs stay loaded for the process's lifetime.
    HMODULE version = win::LoadSystemLibrary(L"version.dll");
    Find(version, "GetFileVersionInfoSizeExW", gVersion.getSizeEx);
    Find(version, "GetFileVersionInfoExW", gVersion.getInfoEx);
    Find(version, "GetFileVersionInfoSizeW", gVersion.getSize);
    Find(version, "GetFileVersionInfoW", gVersion.getInfo);
    Find(version, "VerQueryValueW", gVersion.queryValue);

    HMODULE setup = win::LoadSystemLibrary(L"setupapi.dll");
    Find(setup, "SetupDiGetClassDevsW", gSetup.getClassDevs);
    Find(setup, "SetupDiEnumDeviceInfo", gSetup.enumDeviceInfo);
    Find(setup, "SetupDiGetDeviceRegistryPropertyW", gSetup.getDeviceRegistryProperty);
    Find(setup, "SetupDiGetDeviceInstanceIdW", gSetup.getDeviceInstanceId);
    Find(setup, "SetupDiGetClassDescriptionW", gSetup.getClassDescription);
    Find(setup, "SetupDiClassNameFromGuidW", gSetup.classNameFromGuid);
    Find(setup, "SetupDiOpenDevRegKey", gSetup.openDevRegKey);
    Find(setup, "SetupDiDestroyDeviceInfoList", gSetup.destroyDeviceInfoList);
    ::InterlockedExchange(&gPrepared, 1);
}

const VersionFunctions& VersionLibrary() {
    PrepareOnce();
    return gVersion;
}

const SetupFunctions& SetupLibrary() {
    PrepareOnce();
    return gSetup;
}

} // namespace crash
