// The functions of system DLLs that the report plug-ins call. version.dll is no KnownDLL and
// setupapi.dll is not loaded by the program otherwise, so both are loaded at run time, from the
// system folder only, once at start-up (PrepareSystemLibraries): after a failure, loading a DLL
// could wait forever for a loader lock held by the failing thread.
#pragma once

#include "core/plugin_section.h"
#include "win/windows_api.h"

#include <setupapi.h>

#include <optional>

namespace crash {

// Loads the DLLs (from the system folder only) and looks up their functions, so that nothing
// is loaded after a failure. Call at start-up; the accessors below do it when it has not been.
void PrepareSystemLibraries();

// version.dll's functions for the "modules" section, typed by their declarations; any of them
// may be null.
struct VersionFunctions {
    decltype(&::GetFileVersionInfoSizeExW) getSizeEx;
    decltype(&::GetFileVersionInfoExW) getInfoEx;
    decltype(&::GetFileVersionInfoSizeW) getSize;
    decltype(&::GetFileVersionInfoW) getInfo;
    decltype(&::VerQueryValueW) queryValue;
};

// setupapi.dll's functions for the "hardware" section; any of them may be null.
struct SetupFunctions {
    decltype(&::SetupDiGetClassDevsW) getClassDevs;
    decltype(&::SetupDiEnumDeviceInfo) enumDeviceInfo;
    decltype(&::SetupDiGetDeviceRegistryPropertyW) getDeviceRegistryProperty;
    decltype(&::SetupDiGetDeviceInstanceIdW) getDeviceInstanceId;
    decltype(&::SetupDiGetClassDescriptionW) getClassDescription;
    decltype(&::SetupDiClassNameFromGuidW) classNameFromGuid;
    decltype(&::SetupDiOpenDevRegKey) openDevRegKey;
    decltype(&::SetupDiDestroyDeviceInfoList) destroyDeviceInfoList;
};

// The file version in the version resource of the file at `path`, or nothing when the file
// carries none (or one larger than 16 KiB, which no module of the system has). Allocates
// nothing: the resource is read into a buffer on the stack.
std::optional<core::FileVersion> FileVersionOf(const wchar_t* path);

// The functions as PrepareSystemLibraries found them (it runs first when it has not yet).
const VersionFunctions& VersionLibrary();
const SetupFunctions& SetupLibrary();

} // namespace crash
