#include "crash/plugins/system_libraries.h"

#include "core/image/version_resource.h"
#include "win/system_library.h"

namespace crash {
namespace {

VersionFunctions gVersion{};
SetupFunctions gSetup{};
volatile LONG gPrepared = 0;

void PrepareOnce() {
    if (gPrepared == 0) {
        PrepareSystemLibraries();
    }
}

constexpr DWORD kVersionDataSize = 16 * 1024;
constexpr DWORD kFileVerGetNeutral = 0x02; // FILE_VER_GET_NEUTRAL: no language resource file
constexpr DWORD kFixedInfoSignature = 0xFEEF04BD;

} // namespace

std::optional<core::FileVersion> FileVersionOf(const wchar_t* path) {
    const VersionFunctions& version = VersionLibrary();
    if (version.queryValue == nullptr) {
        return std::nullopt;
    }
    alignas(8) unsigned char data[kVersionDataSize];
    DWORD ignored = 0;
    BOOL read = FALSE;
    if (version.getSizeEx != nullptr && version.getInfoEx != nullptr) {
        const DWORD size = version.getSizeEx(kFileVerGetNeutral, path, &ignored);
        read = size > 0 && size <= sizeof data &&
               version.getInfoEx(kFileVerGetNeutral, path, 0, size, data);
    } else if (version.getSize != nullptr && version.getInfo != nullptr) {
        const DWORD size = version.getSize(path, &ignored);
        read = size > 0 && size <= sizeof data && version.getInfo(path, 0, size, data);
    }
    void* fixed = nullptr;
    UINT fixedSize = 0;
    if (!read || !version.queryValue(data, L"\\", &fixed, &fixedSize) || fixed == nullptr ||
        fixedSize < sizeof(VS_FIXEDFILEINFO)) {
        return std::nullopt;
    }
    const auto* info = static_cast<const VS_FIXEDFILEINFO*>(fixed);
    if (info->dwSignature != kFixedInfoSignature) {
        return std::nullopt;
    }
    return core::FileVersion{info->dwFileVersionMS, info->dwFileVersionLS};
}

std::optional<core::FileVersion> LoadedModuleVersion(HMODULE module) {
    const HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(VS_VERSION_INFO), RT_VERSION);
    if (found == nullptr) {
        return std::nullopt;
    }
    const HGLOBAL loaded = ::LoadResource(module, found);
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
    HMODULE version = win::LoadSystemLibrary(L"version.dll");
    gVersion.getSizeEx = WIN_FIND_FUNCTION(version, GetFileVersionInfoSizeExW);
    gVersion.getInfoEx = WIN_FIND_FUNCTION(version, GetFileVersionInfoExW);
    gVersion.getSize = WIN_FIND_FUNCTION(version, GetFileVersionInfoSizeW);
    gVersion.getInfo = WIN_FIND_FUNCTION(version, GetFileVersionInfoW);
    gVersion.queryValue = WIN_FIND_FUNCTION(version, VerQueryValueW);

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

const VersionFunctions& VersionLibrary() {
    PrepareOnce();
    return gVersion;
}

const SetupFunctions& SetupLibrary() {
    PrepareOnce();
    return gSetup;
}

} // namespace crash
