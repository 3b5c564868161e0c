#include "crash/plugins/system_libraries.h"

#include "core/image/version_resource.h"
#include "win/system_library.h"

namespace crash {
namespace {

SetupFunctions gSetup{};
// Becomes 1 only after both tables are filled, so a thread that sees 1 finds them complete.
volatile LONG gPrepared = 0;

void PrepareOnce() {
    if (gPrepared == 0) {
        PrepareSystemLibraries();
    }
}

} // namespace

std::optional<core::FileVersion> LoadedModuleVersion(HMODULE module) {
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    if (found == nullptr) {
        return std::nullopt;
    }
    const HGLOBAL loaded = ::LoadResource(module, found);
    // LockResource locks nothing and needs no release: it gives the address inside the mapped
    // image, so `module` must stay loaded while the data is read.
    const void* data = loaded != nullptr ? ::LockResource(loaded) : nullptr;
    const DWORD size = ::SizeofResource(module, found);
    if (data == nullptr || size == 0) {
        return std::nullopt;
    }
    return core::FixedFileVersion({static_cast<const std::uint8_t*>(data), size});
}

void PrepareSystemLibraries() {
    // Running twice (two first calls at once) only loads the DLLs twice and finds the same
    // addresses, so no lock is needed. The DLLs stay loaded for the process's lifetime.
    HMODULE setup = win::LoadSystemLibrary(L"setupapi.dll");
    gSetup.getClassDevs = WIN_FIND_FUNCTION(setup, SetupDiGetClassDevsW);
    gSetup.enumDeviceInfo = WIN_FIND_FUNCTION(setup, SetupDiEnumDeviceInfo);
    gSetup.getDeviceRegistryProperty = WIN_FIND_FUNCTION(setup, SetupDiGetDeviceRegistryPropertyW);
    gSetup.getDeviceInstanceId = WIN_FIND_FUNCTION(setup, SetupDiGetDeviceInstanceIdW);
    gSetup.getClassDescription = WIN_FIND_FUNCTION(setup, SetupDiGetClassDescriptionW);
    gSetup.classNameFromGuid = WIN_FIND_FUNCTION(setup, SetupDiClassNameFromGuidW);
    gSetup.openDevRegKey = WIN_FIND_FUNCTION(setup, SetupDiOpenDevRegKey);
    gSetup.destroyDeviceInfoList = WIN_FIND_FUNCTION(setup, SetupDiDestroyDeviceInfoList);
    ::InterlockedExchange(&gPrepared, 1);
}

const SetupFunctions& SetupLibrary() {
    PrepareOnce();
    return gSetup;
}

} // namespace crash
