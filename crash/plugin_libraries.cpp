/*
 * Looks up functions of version.dll and setupapi.dll and keeps their addresses in two tables that
 * last as long as the process. Either accessor fills both tables if that has not happened yet, so
 * an early PrepareStandardPlugins keeps DLL loading out of later calls. A missing DLL or export
 * leaves null pointers, and the accessors do not try again.
 */
#include "crash/plugin_libraries.h"

#include "crash/standard_plugins.h"

#include <cwchar>

namespace crash {
namespace {

VersionFunctions gVersion{};
SetupFunctions gSetup{};
// Becomes 1 only after both tables are filled, even if a DLL failed to load.
volatile LONG gPrepared = 0;

template <typename F> void Find(HMODULE module, const char* name, F& function) {
    // A null module clears the pointer, so a failed load needs no check before the lookups.
    function = module == nullptr
                   ? nullptr
                   : reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
}

void PrepareOnce() {
    if (gPrepared == 0) {
        PrepareStandardPlugins();
    }
}

} // namespace

HMODULE LoadSystemLibrary(const wchar_t* name) {
    HMODULE module = ::LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module != nullptr) {
        return module;
    }
    // Windows 7 without update KB2533623 rejects the flag; a full path does the same there.
    wchar_t path[MAX_PATH];
    const UINT length = ::GetSystemDirectoryW(path, MAX_PATH);
    const std::size_t nameLength = std::wcslen(name);
    // `length` excludes the terminator, so 19 + 1 + 11 = 31 characters still need a 32nd place. A
    // too small buffer makes `length` the size required, which is rejected here too.
    if (length == 0 || length + 1 + nameLength >= MAX_PATH) {
        return nullptr;
    }
    path[length] = L'\\';
    std::wmemcpy(path + length + 1, name, nameLength + 1);
    // With this flag the DLL's own dependencies are searched for in its folder instead of the
    // executable's.
    return ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

void PrepareStandardPlugins() {
    // Running twice (two first calls at once) only loads the DLLs twice and finds the same
    // addresses, so no lock is needed. The DLLs stay loaded for the process's lifetime.
    HMODULE version = LoadSystemLibrary(L"version.dll");
    Find(version, "GetFileVersionInfoSizeExW", gVersion.getSizeEx);
    Find(version, "GetFileVersionInfoExW", gVersion.getInfoEx);
    Find(version, "GetFileVersionInfoSizeW", gVersion.getSize);
    Find(version, "GetFileVersionInfoW", gVersion.getInfo);
    Find(version, "VerQueryValueW", gVersion.queryValue);

    HMODULE setup = LoadSystemLibrary(L"setupapi.dll");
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
